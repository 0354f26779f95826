// Prepared overlays: a packed BGR overlay converted once into the form that every blend of it
// onto NV12 applies.
//
// Blending cost. The render thread blends the newest overlays onto every frame, while the
// overlays change only when the AI publishes a new result. So each overlay content is
// converted once into a "prepared overlay" and every blend applies that:
//  - luma: the runs of drawn (not colour-keyed) pixels of every row, with their Y values;
//  - chroma: the runs of 2x2 blocks whose four pixels are all drawn, with their U/V, plus the
//    blocks only partly drawn (anti-aliased text edges, box corners).
// A blend then touches only drawn pixels, in plain integer loops the compiler vectorises; with
// the colour key off every pixel is drawn and the runs are whole rows.
//
// Preparing reads the overlay's pixels once; when the overlay was last written by an upscale
// that still describes it (provenance.h), it reads instead the smaller source the upscale
// replicated, and takes the rows whose source rows did not change from the overlay's previous
// preparation.
//
// Chroma rule: a fully drawn block takes the chroma of its top-left pixel, like every 4:2:0
// conversion of the system (OpenCV's), so an opaque overlay comes out as an upload of the same
// picture would. A partly drawn block takes the chroma of the mean colour of its drawn pixels
// and is blended with alpha x drawn / 4: the video keeps the share of the block that the
// overlay leaves uncovered, so coloured text does not bleed a halo of its colour onto the video
// around it, nor lose its colour at its edges.
//
// A prepared overlay is written only by the thread preparing it, before anyone else sees it;
// afterwards it is read only, by any number of blends at once (PreparedCache hands it out).
// prepare and apply take no lock of their own; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "ivps/frame_view.h"
#include "qzcl/qzcl_ivps.h"

namespace softcard::ivps {

struct Run {
  uint32_t row;     // overlay row (luma) or chroma row
  uint32_t x;       // first pixel (luma) or first 2x2 block (chroma)
  uint32_t length;  // pixels or blocks
  uint32_t offset;  // index of the run's first value in its value array
};

struct PartialBlock {
  uint32_t row;   // chroma row
  uint32_t x;     // block column
  uint8_t u, v;   // chroma of the drawn pixels' mean colour
  uint8_t drawn;  // 1..3 pixels of the block drawn
};

struct OverlayIdentity {
  uint64_t address = 0;     // card address of the overlay pixels
  uint64_t generation = 0;  // write generation of their allocation when prepared
  uint32_t width = 0, height = 0, stride = 0;
  int32_t format = 0;
  bool key_on = false;
  uint32_t key = 0;  // bytes blue, green, red

  // The overlay of descriptor `d` as its allocation holds it now.
  static OverlayIdentity of(const QZCL_IVPS_OVERLAY_T& d);

  bool operator==(const OverlayIdentity& o) const {
    return address == o.address && generation == o.generation && width == o.width &&
           height == o.height && stride == o.stride && format == o.format && key_on == o.key_on &&
           (!key_on || key == o.key);
  }
};

struct PreparedOverlay {
  OverlayIdentity identity;
  std::vector<Run> luma_runs;         // drawn pixels, row by row, left to right
  std::vector<uint8_t> luma;          // their Y values
  std::vector<Run> chroma_runs;       // fully drawn blocks, row by row
  std::vector<uint8_t> chroma;        // their U, V pairs
  std::vector<PartialBlock> partial;  // partly drawn blocks
  // Where each row's entries begin, one more entry for the end: luma runs by overlay row,
  // chroma runs and partial blocks by chroma row. They let a later content of the overlay take
  // over the rows that did not change.
  std::vector<uint32_t> luma_row_start, chroma_row_start, partial_row_start;
};

// Prepares `view` into `prepared`, whose vectors keep their capacity from an earlier content:
// an overlay re-prepared after every AI result then allocates nothing, and faults pages in only
// where its content outgrows what release_unused left of the last one. `old` (may be null) is the
// same overlay prepared from an earlier content.
void prepare(const OverlayIdentity& id, const PackedView& view, const PreparedOverlay* old,
             PreparedOverlay* prepared);

// Blends a prepared overlay placed at (dx, dy) (both even) onto the frame, clipped to it, with
// alpha `a` in 0..256.
void apply(const PreparedOverlay& p, const Nv12View& f, uint32_t dx, uint32_t dy, uint16_t a);

}  // namespace softcard::ivps
