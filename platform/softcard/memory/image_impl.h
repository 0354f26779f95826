// Inside of a software-card device image, and the plane geometry of the pixel formats the card
// knows. Shared by the image, the image processor functions and the video components.
//
// An Impl is written only while its image is being made; afterwards only the frame record
// changes (callers stamp times and numbers on it), so any thread may read the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qzcl/qzcl_frame.h"
#include "qzvsdk/common/image.h"

namespace softcard {

// Pixel format codes of the frame record.
constexpr int32_t kFormatNV12 = 1;
constexpr int32_t kFormatRGB = 2;
constexpr int32_t kFormatBGR = 3;

// Planes of a format (0 for a format the card does not know).
size_t plane_count_of(int32_t format);
// Bytes of pixel data in one row of `plane` for a picture `width` pixels wide.
uint64_t row_bytes_of(int32_t format, size_t plane, uint32_t width);
// Rows of `plane` for a picture `height` pixels high.
uint32_t rows_of(int32_t format, size_t plane, uint32_t height);
// Bytes from the first byte of a plane to the end of its last row's pixel data: the range a
// component must be able to resolve before touching the plane.
uint64_t plane_extent(uint64_t stride, uint64_t row_bytes, uint32_t rows);

// An image over card memory that one of the card's own components allocated with room of its
// own beside the planes (the decoder's padding rows and working planes): a wrap, but made by
// the card for itself, so it counts as a created image (the "image.create" fault applies, not
// "image.wrap").
std::shared_ptr<qzvsdk::common::QzImage> wrap_own_memory(
    const qzvsdk::common::ImageDescriptor& descriptor,
    const std::array<qzvsdk::common::ExternalImagePlane, 3>& planes,
    std::shared_ptr<const void> keeper);

}  // namespace softcard

namespace qzvsdk::common {

struct QzImage::Impl {
  ImageDescriptor descriptor;        // format, size and the strides actually used
  size_t plane_count = 0;            // planes the image has
  uint64_t physical[3] = {0, 0, 0};  // card address of each plane, 0 when absent
  void* virtual_address[3] = {nullptr, nullptr, nullptr};  // as handed out, null when absent
  uint32_t block_id[3] = {0, 0, 0};                        // memory block of each plane
  QZCL_VIDEO_FRAME_T frame{};          // frame record, written by holders of the image
  uint64_t allocation = 0;             // card allocation owned by the image; 0 for wrappers
  std::shared_ptr<const void> keeper;  // keeps wrapped memory alive while the image lives
};

}  // namespace qzvsdk::common
