// Device images: creating NV12 images in card memory, uploading host pictures into them and
// scaling one into (a rectangle of) another with the card's image processor.
//
// Stateless. Any thread may call these once it holds a card context (the card manager gives a
// thread one on its first memory call; the render thread makes its own at start).
#pragma once

#include <memory>
#include <opencv2/core.hpp>

#include "qzvsdk/common/image.h"

namespace trelvo {

using Image = qzvsdk::common::QzImage;
using ImagePtr = std::shared_ptr<Image>;

// The allocation options of every device image trelvo makes.
qzvsdk::common::ImageAllocationOptions allocation_options();

// A new NV12 image of the given size. Throws "Device image allocation" when the card has none.
ImagePtr nv12(int width, int height);

// Copies a host BGR picture into `image` (same size, even sides, strides equal to the width).
// Throws "Background upload Y" / "Background upload UV" when a plane copy fails.
void upload_bgr(const cv::Mat& picture, const Image& image);

// Scales the whole `source` into `destination`: the whole image when w is 0, else the
// rectangle (x, y, w, h), written in place. Throws "IVPS device resize/copy" on failure.
void resize_device(const Image& source, const Image& destination, int x, int y, int w, int h);

}  // namespace trelvo
