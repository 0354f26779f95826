#include "image_pool.h"

#include "helpers.h"

namespace trelvo {

ImagePtr ImagePool::get() {
  for (const ImagePtr& image : images_) {
    if (image.use_count() == 1) return image;
  }
  require(images_.size() < kMaxImages, "Device image pool exhausted");
  images_.push_back(nv12(1920, 1080));
  return images_.back();
}

}  // namespace trelvo
