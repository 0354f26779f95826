// ImagePool: reuses full-size (1920x1080) NV12 device images so that steady operation
// allocates no card memory. At most 16 images; an image is free when the pool holds the only
// reference (the encoder may keep one long after the caller let go).
//
// Used by one thread only (the run thread for the overview, a channel's render thread for its
// outputs); it takes no lock. Other threads may drop references concurrently: that can only
// turn a busy image free, and only this thread hands out references.
#pragma once

#include <vector>

#include "device_image.h"

namespace trelvo {

class ImagePool {
 public:
  static constexpr size_t kMaxImages = 16;

  // An image nobody else holds. Throws "Device image pool exhausted" when all 16 are busy, or
  // "Device image allocation" when a new one cannot be made.
  ImagePtr get();
  // Makes the pool `count` images deep now (at most 16): the images a steady run keeps busy,
  // committed before frames flow rather than while they wait. Throws "Device image allocation".
  void prepare(size_t count);
  // Drops the pool's references; images still held elsewhere live on with their holders.
  void clear() { images_.clear(); }
  size_t size() const { return images_.size(); }

 private:
  std::vector<ImagePtr> images_;  // creation order; never shrinks while the pool lives
};

}  // namespace trelvo
