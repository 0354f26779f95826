// Overlay and OverlayPool: moving a host-drawn picture (the on-screen display, a mask or a
// depth map) to the card as a 1920x1080 packed-BGR image ready to be blended onto video.
//
// The picture is copied into a device image of its own size (`staging`) and upscaled on the
// card into `scaled`. Pools recycle overlays nobody else holds, so the AI loop allocates no
// card memory in steady state.
//
// Threads: get and update run on the AI thread only. The render thread only holds shared
// pointers to published overlays and reads them; it never writes. The free test reads use
// counts without a lock: a concurrent release can only make a busy overlay free, so the worst
// case is a new overlay where an old one could have been reused.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "device_image.h"
#include "qzcl/qzcl_ivps.h"

namespace trelvo {

struct Overlay {
  ImagePtr staging;       // device copy of the last host picture, its own size
  ImagePtr scaled;        // 1920x1080 upscale of `staging`: the image that is blended
  int32_t alpha = 255;    // blend alpha 0-255
  bool color_key = true;  // near-black pixels leave the video unchanged

  // Uploads `image` (continuous 8-bit BGR, any size) and upscales it. Throws
  // "Overlay allocation/stride", "Contiguous overlay required", "Overlay upload" or
  // "Overlay upscale".
  void update(const cv::Mat& image, int32_t alpha, bool color_key);
};

// The card's blend record for `overlay`: its 1920x1080 image at its alpha, with the near-black
// colour key (3, 3, 3) switched on when the overlay asks for it.
QZCL_IVPS_OVERLAY_T blend_descriptor(const Overlay& overlay);

class OverlayPool {
 public:
  static constexpr size_t kMaxOverlays = 8;

  // An overlay holding `image` on the card. Throws "Overlay pool exhausted" when all eight are
  // held elsewhere, or the errors of Overlay::update.
  std::shared_ptr<Overlay> get(const cv::Mat& image, int32_t alpha, bool color_key);
  // Makes the pool `count` overlays deep now (at most eight), each with its 1920x1080 image
  // and, for a picture size above zero, its staging image; so that a run's memory does not step
  // up later when a load peak first needs one more. Throws "Overlay allocation/stride".
  void prepare(size_t count, int32_t width, int32_t height);
  void clear() {
    overlays_.clear();
    next_ = 0;
  }
  size_t size() const { return overlays_.size(); }

 private:
  std::vector<std::shared_ptr<Overlay>> overlays_;  // creation order, at most 8
  size_t next_ = 0;                                 // where the search for a free one starts
};

}  // namespace trelvo
