// Video SDK device images: NV12 or packed RGB/BGR pictures in card memory.
//
// A QzImage is always held by std::shared_ptr and lives while any holder keeps a reference.
// Every plane has a card (physical) address and a host-visible (virtual) address. The image's
// frame record (the header the image processor and codecs take) is reached through
// internal::QzImageAccess. Accessors are safe from any thread; writing the frame record or the
// pixels of one image from two threads at once is the caller's business to avoid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qzcl/qzcl_frame.h"

namespace qzvsdk::common {

enum class PixelFormat : int32_t {
  kNone = 0,
  kNV12 = 1,    // plane 0 luma, plane 1 interleaved U/V of half height
  kRGB888 = 2,  // packed 8-bit red, green, blue
  kBGR888 = 3,  // packed 8-bit blue, green, red
};

// Geometry of an image. A stride of 0 means "tightly packed" for the plane.
struct ImageDescriptor {
  PixelFormat format = PixelFormat::kNone;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t strides[3] = {0, 0, 0};  // bytes per row of each plane
};
static_assert(sizeof(ImageDescriptor) == 40, "descriptor is 40 bytes");

// How a new image's memory is obtained (80 bytes).
struct ImageAllocationOptions {
  uint64_t flags = 0;           // reserved, zero
  uint32_t alignment = 4096;    // bytes; plane addresses are aligned to this
  int32_t pool_id = -1;         // -1: general card memory
  std::string partition;        // memory partition; empty: default
  std::string name = "QzImage"; // label of the allocation, for memory reports
};
static_assert(sizeof(ImageAllocationOptions) == 80, "allocation options are 80 bytes");

// One plane of existing card memory for WrapExternal.
struct ExternalImagePlane {
  void* virtual_address = nullptr;  // host-visible address, may be null
  uint64_t physical_address = 0;    // card address; 0 = the plane is absent
  uint32_t block_id = 0xFFFFFFFFu;  // memory block; all bits set = unknown
};

namespace internal {
class QzImageAccess;
}

class QzImage {
 public:
  // A new image in card memory; empty on failure.
  static std::shared_ptr<QzImage> Create(const ImageDescriptor& descriptor,
                                         const ImageAllocationOptions& options);
  static std::shared_ptr<QzImage> Create(PixelFormat format, uint32_t width, uint32_t height,
                                         const ImageAllocationOptions& options);
  // An image over existing card memory, no copy. `keeper` is held for as long as the new image
  // lives, so the memory it owns outlives every user of the wrapper. Empty on failure.
  static std::shared_ptr<QzImage> WrapExternal(const ImageDescriptor& descriptor,
                                               const std::array<ExternalImagePlane, 3>& planes,
                                               std::shared_ptr<const void> keeper);

  ~QzImage();
  QzImage(const QzImage&) = delete;
  QzImage& operator=(const QzImage&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  PixelFormat format() const;
  size_t plane_count() const;
  uint64_t stride(size_t plane) const;            // 0 for a plane the image lacks
  uint64_t physical_address(size_t plane) const;  // 0 for a plane the image lacks
  void* virtual_address(size_t plane) const;      // null for a plane the image lacks
  uint32_t block_id(size_t plane) const;
  const ImageDescriptor& descriptor() const;

  struct Impl;

 private:
  explicit QzImage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class internal::QzImageAccess;
};

namespace internal {
// Access to the frame record of an image. The record starts out describing the image; callers
// stamp frame numbers and times on it (the encoder reads them).
class QzImageAccess {
 public:
  static const QZCL_VIDEO_FRAME_T& GetQzFrame(const QzImage& image);
  static QZCL_VIDEO_FRAME_T& MutableQzFrame(QzImage& image);
};
}  // namespace internal

}  // namespace qzvsdk::common
