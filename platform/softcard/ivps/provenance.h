// Provenances: what the image processor's last upscale (CropResizeVgp) wrote into an image, with
// a copy of the (small) source it replicated.
//
// When an overlay was last written by CropResizeVgp, preparing it for blending reads the smaller
// source that the upscale replicated (nine times fewer pixels for the 640x360 display) instead
// of the overlay, from the copy that CropResizeVgp keeps as the overlay's provenance. The
// provenance also lets the next upscale into the same overlay skip the rows whose source row did
// not change (most of a display: its black background and title bar).
//
// This relies, like the prepared overlays, on every write reaching card memory through the card
// (image processor, decoder, runtime copies), which bumps the write generation; a host write
// through an image's host-visible address behind the card's back is not seen.
//
// Thread-safe: the threads that upscale (the AI loops) and those that blend (render threads)
// share the table. One mutex guards the table; it is held to look a record up, take or store
// it, never while pixels are read. A source copy is shared, read only, by the table and the
// preparations reading it; the upscale that takes a record over rewrites its copy only when
// nobody else holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ivps/frame_view.h"

namespace softcard::ivps {

// The source of an upscale, as CropResizeVgp copied it, and how it differs from the source of
// the upscale before it into the same image.
struct SourceCopy {
  std::vector<uint8_t> pixels;       // source rows, packed without gaps
  std::vector<uint8_t> changed;      // per source row: 1 unless it equals the earlier source's
  uint64_t previous_generation = 0;  // the image content the rows were compared with; 0: none
  // Upscales into the same image since its black rows' pages were last given back.
  uint32_t upscales_since_release = 0;
};

// How often an upscale into the same image gives back the pages of its black rows: on the
// first, then on every 16th (a second or two of a channel's results, which take turns among the
// overlays of a pool). Giving them back on every upscale cost a system call, a flush of every
// core's address cache and the page faults of the rows a box came back to, about 0.4 ms of
// every result of a channel's AI thread; between sweeps, only the rows the boxes touched
// meanwhile hold memory.
inline constexpr uint32_t kReleaseBlackRowsEvery = 16;

// What CropResizeVgp last wrote into an image: a nearest-neighbour scaling of `source`. The
// record keeps its own copy of the (small) source, so it stays usable whatever happens to the
// source image afterwards; it describes the image only while the image's write generation is
// the one the upscale produced.
struct Provenance {
  uint64_t generation = 0;         // the image's write generation that the upscale produced
  uint32_t width = 0, height = 0;  // the image as written
  uint32_t stride = 0;
  bool rgb = false;
  uint32_t source_width = 0, source_height = 0;
  std::shared_ptr<const SourceCopy> source;
};

// A copy of the source `in` of an upscale, every row marked changed, after `previous` (the
// record taken from the destination; `current` when it still describes it). The copy reuses the
// memory of the previous one when nobody else reads it: it then still holds the previous
// source's rows, and the caller copies in the runs that changed.
std::shared_ptr<SourceCopy> copy_source(const PackedView& in, const Provenance& previous,
                                        bool current);

class Provenances {
 public:
  // Notes what the image processor left at `address` with the write that produced generation
  // `generation`: an upscale of `in` into `out` whose source copy is `source`, or, with no
  // source, something else (the record is forgotten). Drops records of images written or freed
  // since, so only live upscaled overlays keep a source copy.
  void record(uint64_t address, uint64_t generation, const PackedView& out, const PackedView& in,
              std::shared_ptr<const SourceCopy> source);

  // For an upscale of `in` into `image` at `address`: takes the record of what the image holds,
  // forgetting it (the caller is about to write the image), into `*p`. True when the record
  // describes the image as it is now, as an upscale of a source of `in`'s size: only then may
  // the caller compare `in` with its source. `*p` keeps the record either way (its copy's
  // memory may serve the new one).
  bool take_if_current(uint64_t address, const PackedView& image, const PackedView& in,
                       Provenance* p);

  // The record of `address` into `*p` when it describes `view` at write generation
  // `generation`: preparation may then read the record's source instead of the image.
  bool find_if_current(uint64_t address, uint64_t generation, const PackedView& view,
                       Provenance* p) const;

 private:
  mutable std::mutex mutex_;                          // guards entries_
  std::unordered_map<uint64_t, Provenance> entries_;  // by destination card address
};

// The process's table; never destroyed.
Provenances& provenances();

}  // namespace softcard::ivps
