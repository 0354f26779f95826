// Frame views: the image processor's frame records and overlay descriptors resolved through the
// card memory registry into host views of their planes.
//
// Every address comes from a record and is resolved, range and all, through CardMemory; nothing
// handed in is dereferenced as a host pointer, and a record that does not resolve gives no view
// (the caller returns an error result). A view does not pin its memory: the caller holds the
// images (as the application holds its frames during a call) while it uses the view.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qzcl/qzcl_frame.h"

namespace softcard::ivps {

struct Nv12View {
  uint8_t* y = nullptr;   // first luma byte
  uint8_t* uv = nullptr;  // first chroma byte
  uint32_t width = 0, height = 0;
  uint32_t chroma_width = 0, chroma_height = 0;  // in U/V pairs and rows
  size_t y_stride = 0, uv_stride = 0;
};

struct PackedView {
  uint8_t* data = nullptr;
  uint32_t width = 0, height = 0;
  size_t stride = 0;
  bool rgb = false;  // red first (format 2) rather than blue first
};

// The NV12 frame of record `f`; false when it is not NV12, its strides are too short or a plane
// does not resolve.
bool resolve_nv12(const QZCL_VIDEO_FRAME_T& f, Nv12View* v);

// A packed 8-bit picture (RGB, BGR or the overlay's BGR) at card address `address`; false when
// the format is not packed, the stride is too short or the rows do not resolve.
bool resolve_packed(uint64_t address, int32_t format, uint32_t width, uint32_t height,
                    uint64_t stride, PackedView* v);

}  // namespace softcard::ivps
