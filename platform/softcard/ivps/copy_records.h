// Copy records: what the image processor's same-size copies left in their destinations, so that
// a repeated copy rewrites only what changed.
//
// The overview copies the same background into a pooled image every cycle and then scales the
// channels' frames into its tiles. A copy remembers what it left in its destination; the next
// copy of the unchanged source into the unchanged destination (same write generations) rewrites
// only the rectangles written into it since.
//
// This relies, like the prepared overlays, on every write reaching card memory through the card
// (image processor, decoder, runtime copies), which bumps the write generation; a host write
// through an image's host-visible address behind the card's back is not seen.
//
// Thread-safe: any thread copying or scaling with the image processor. One mutex guards the
// records; it is held to look a record up, store or update it, never while pixels are copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ivps/frame_view.h"

namespace softcard::ivps {

// A rectangle of one plane: rows and bytes, from the plane's first byte.
struct PlaneRect {
  uint32_t row = 0, column = 0;  // first row; first byte in the row
  uint32_t rows = 0, bytes = 0;
};

// What a same-size copy left in its destination: the source's pixels everywhere except the
// rectangles this image processor wrote into the destination since. Valid while neither
// allocation was written by anything else (their write generations are the ones noted), so
// a copy of the same unchanged source needs to restore only those rectangles. This is the
// overview's case: every cycle copies the unchanging background into a pooled image whose
// last use differs from the background only in the video tiles.
struct CopyRecord {
  uint64_t dst[2] = {0, 0}, src[2] = {0, 0};  // card addresses of the planes
  size_t dst_stride[2] = {0, 0}, src_stride[2] = {0, 0};
  uint32_t width = 0, height = 0;               // luma pixels
  uint64_t dst_generation[2] = {0, 0};          // of each destination plane's allocation
  uint64_t src_generation[2] = {0, 0};          // of each source plane's allocation
  std::vector<std::array<PlaneRect, 2>> dirty;  // written since, luma and chroma

  // The copy of the planes at `src` (resolved as `in`) into those at `dst` (resolved as `out`,
  // the same size) about to be made, with no rectangle dirty: the source's write generations
  // now, the destination's `dst_generation`.
  static CopyRecord of(const uint64_t src[2], const Nv12View& in, const uint64_t dst[2],
                       const Nv12View& out, const uint64_t dst_generation[2]);
};

class CopyRecords {
 public:
  // Before `copy` is made: when its destination holds an earlier copy of the same unchanged
  // source (the same planes, geometry and write generations) apart from a few rectangles,
  // copies those from `in` to `out` and returns true. False leaves the whole copy to the caller.
  bool restore(const CopyRecord& copy, const Nv12View& in, const Nv12View& out) const;

  // After `copy` is made: keeps it, with its destination's write generations now, in place of
  // any record for the same destination, dropping records whose destination is gone; beyond
  // kCapacity the oldest goes.
  void store(CopyRecord copy);

  // Notes that the image processor wrote the whole of `written`, the planes starting at `dst`,
  // which took the destination's generations from `before` to the ones now. A record whose
  // destination holds the rectangle keeps it as dirty; one whose destination was written
  // otherwise meanwhile is dropped.
  void note_write(const uint64_t dst[2], const Nv12View& written, const uint64_t before[2]);

 private:
  // The record of the copy that last filled exactly these destination planes, if any.
  bool find(const uint64_t dst[2], CopyRecord* record) const;

  static constexpr size_t kCapacity = 64;  // pooled destinations of six channels and overview
  static constexpr size_t kMaxDirty = 16;  // six tiles, with room for repeats
  mutable std::mutex mutex_;               // guards records_
  std::vector<CopyRecord> records_;        // oldest first
};

// The process's records; never destroyed.
CopyRecords& copy_records();

// The write generations of the allocations holding two planes.
void generations_of(const uint64_t address[2], uint64_t out[2]);

}  // namespace softcard::ivps
