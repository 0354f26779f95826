/*
 * Turns card addresses and strides into host pointers, after checking that format, size and stride
 * fit together. The extent handed to CardMemory covers the plane's rows, so a frame that starts
 * inside an allocation but runs past it is refused. The view is partly filled even on failure; use
 * it only after true.
 */
#include "ivps/frame_view.h"

#include "memory/card_memory.h"
#include "memory/image_impl.h"
#include "qzcl/qzcl_ivps.h"

namespace softcard::ivps {
namespace {

bool packed_format(int32_t format) {
  return format == kFormatRGB || format == kFormatBGR || format == QZCL_IVPS_OVERLAY_BGR888;
}

}  // namespace

bool resolve_nv12(const QZCL_VIDEO_FRAME_T& f, Nv12View* v) {
  if (f.format != kFormatNV12 || f.width == 0 || f.height == 0) return false;
  v->width = f.width;
  v->height = f.height;
  // Odd sizes round up: a 5x3 frame has 3x2 chroma pairs and needs a chroma stride of at least 6
  // bytes.
  v->chroma_width = (f.width + 1) / 2;
  v->chroma_height = (f.height + 1) / 2;
  v->y_stride = f.stride[0];
  v->uv_stride = f.stride[1];
  if (v->y_stride < v->width || v->uv_stride < 2ull * v->chroma_width) return false;
  CardMemory& memory = CardMemory::instance();
  v->y = memory.resolve(f.phys_addr[0], plane_extent(v->y_stride, v->width, v->height));
  v->uv = memory.resolve(f.phys_addr[1],
                         plane_extent(v->uv_stride, 2ull * v->chroma_width, v->chroma_height));
  return v->y != nullptr && v->uv != nullptr;
}

bool resolve_packed(uint64_t address, int32_t format, uint32_t width, uint32_t height,
                    uint64_t stride, PackedView* v) {
  if (!packed_format(format) || width == 0 || height == 0 || stride < 3ull * width) return false;
  v->width = width;
  v->height = height;
  v->stride = stride;
  // Both blue-first formats leave this false.
  v->rgb = format == kFormatRGB;
  v->data = CardMemory::instance().resolve(address, plane_extent(stride, 3ull * width, height));
  return v->data != nullptr;
}

}  // namespace softcard::ivps
