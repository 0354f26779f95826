// Scaling kernels of the image processor: copies, NV12 scaling (box averages for whole shrink
// factors, area or bilinear interpolation otherwise) and nearest-neighbour scaling of packed
// pictures that rewrites only what changed since the last scaling into the same destination.
//
// These are the portable reference versions; where x86 can do a loop several times faster with
// byte shuffles (a 3x3 box average, tripling pixels), scale_kernels_x86.cpp has that path and
// the kernel here takes it when the processor has SSSE3, for the part of a row it covers.
//
// The kernels work on views the caller resolved and keeps alive; they take no lock. Any thread,
// on different destinations at the same time (the only state is a per-thread row buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ivps/frame_view.h"

namespace softcard::ivps {

// Copies `rows` rows of `row_bytes` bytes; the ranges may overlap.
void copy_rows(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
               size_t row_bytes, uint32_t rows);

// Copies the picture `in` into `out`, which has its size.
void copy_picture(const Nv12View& in, const Nv12View& out);

// Scales `in` into `out`: area averaging when shrinking (no aliasing of the video's fine
// detail), exact box averages for whole factors, bilinear otherwise.
void scale_nv12(const Nv12View& in, const Nv12View& out);

// Nearest-neighbour scaling of packed `in` into `out` (the same channel order; the same
// picture, or pictures that do not overlap). Each destination row is gathered once; rows that
// repeat a source row are copies.
//
// `old`, when not null, holds the source rows (packed without gaps) of which `out` holds the
// scaling now: only the runs of pixels that changed since are written, and `changed` gets a 0
// for each source row found unchanged. `keep`, when not null, is a packed copy of the old source
// to bring up to date: the changed runs are copied into it (it may be `old` itself).
void scale_nearest(const PackedView& in, const PackedView& out, const uint8_t* old,
                   uint8_t* changed, uint8_t* keep);

// Nearest-neighbour source index of each of `to` destination positions.
std::vector<uint32_t> nearest_map(uint32_t from, uint32_t to);

// For a nearest_map(from, to): the first destination position showing each source position
// s = 0 .. from, i.e. ceil(s * to / from).
std::vector<uint32_t> first_of(uint32_t from, uint32_t to);

}  // namespace softcard::ivps
