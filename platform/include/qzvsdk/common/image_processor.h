// Video SDK image processor: converts and scales an NV12 frame into a packed RGB model input,
// keeping the aspect ratio, with the rest of the destination filled with one colour.
//
// One processor per caller; it is not shared between threads.
#pragma once

#include <cstdint>
#include <memory>

#include "qzvsdk/common/image.h"

namespace qzvsdk::common {

struct ImageRect {
  int32_t x = 0, y = 0, width = 0, height = 0;  // all zero: the whole image
};

struct ImageProcessRequest {
  ImageDescriptor output;    // geometry of the destination
  ImageRect crop;            // part of the source to take
  int32_t interpolation = 0; // 0 bilinear
  int32_t keep_aspect = 1;   // 1: scale by the smaller factor, no distortion
  int32_t align_left = 0;    // 1: placed at the left edge, width truncated; 0: centred, rounded
  int32_t align_top = 0;     // 1: placed at the top edge, height truncated; 0: centred, rounded
  uint32_t fill_color = 0;   // 0x00RRGGBB of the area outside the placed picture
};

class ImageProcessor {
 public:
  virtual ~ImageProcessor() = default;
  // True when the source was converted and scaled into the destination.
  virtual bool Process(const QzImage& source, const ImageProcessRequest& request,
                       QzImage& destination) = 0;
};

std::unique_ptr<ImageProcessor> CreateImageProcessor();

}  // namespace qzvsdk::common
