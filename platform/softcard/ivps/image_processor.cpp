// The video SDK's image processor on the CPU: an NV12 frame scaled, converted to packed RGB
// (or BGR) and placed into a model input, the rest filled with one colour.
//
// Pixels are reached through the images' card addresses resolved by the registry: the model
// input is an image wrapped over an engine buffer whose "virtual" address is a card address.
// Like the other video SDK objects it needs no card context of the calling thread.
#include "qzvsdk/common/image_processor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "faults/faults.h"
#include "ivps/color.h"
#include "memory/card_memory.h"
#include "memory/image_impl.h"

namespace qzvsdk::common {
namespace {

using softcard::CardMemory;

// Where the scaled picture lands inside the destination.
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
};

// One axis of the keep-aspect placement: at the edge with the size truncated, or centred with
// the size rounded half away from zero. The arithmetic is single precision, as the callers that
// map results back through the same geometry compute it.
void place_axis(int source, int target, float scale, bool at_edge, int* offset, int* size) {
  const float scaled = static_cast<float>(source) * scale;
  *size = at_edge ? static_cast<int>(scaled) : static_cast<int>(std::lround(scaled));
  *size = std::clamp(*size, 1, target);
  *offset = at_edge ? 0 : (target - *size) / 2;
}

Placement place(int source_w, int source_h, int target_w, int target_h,
                const ImageProcessRequest& request) {
  Placement p;
  if (request.keep_aspect == 0) {
    p.width = target_w;
    p.height = target_h;
    return p;
  }
  const float scale = std::min(static_cast<float>(target_w) / static_cast<float>(source_w),
                               static_cast<float>(target_h) / static_cast<float>(source_h));
  place_axis(source_w, target_w, scale, request.align_left != 0, &p.x, &p.width);
  place_axis(source_h, target_h, scale, request.align_top != 0, &p.y, &p.height);
  return p;
}

void fill(uint8_t* data, size_t stride, int x, int y, int width, int height,
          const uint8_t colour[3]) {
  for (int row = y; row < y + height; ++row) {
    uint8_t* p = data + row * stride + 3 * x;
    for (int i = 0; i < width; ++i, p += 3) {
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
    }
  }
}

class SoftImageProcessor : public ImageProcessor {
 public:
  // Whatever the work throws (memory short, an OpenCV refusal) is a failed request.
  bool Process(const QzImage& source, const ImageProcessRequest& request,
               QzImage& destination) override {
    try {
      return process(source, request, destination);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  bool process(const QzImage& source, const ImageProcessRequest& request, QzImage& destination);

  // Scaled planes, reused between calls of one processor.
  cv::Mat luma_, chroma_;
};

bool SoftImageProcessor::process(const QzImage& source, const ImageProcessRequest& request,
                                 QzImage& destination) {
  if (softcard::fault("imgproc.process")) return false;
  if (source.format() != PixelFormat::kNV12) return false;
  const PixelFormat out_format = destination.format();
  if (out_format != PixelFormat::kRGB888 && out_format != PixelFormat::kBGR888) return false;
  const ImageDescriptor& wanted = request.output;
  if ((wanted.format != PixelFormat::kNone && wanted.format != out_format) ||
      (wanted.width != 0 && wanted.width != destination.width()) ||
      (wanted.height != 0 && wanted.height != destination.height()))
    return false;

  // Source planes through the card's addresses.
  CardMemory& memory = CardMemory::instance();
  const uint32_t sw = source.width(), sh = source.height();
  const size_t y_stride = source.stride(0), uv_stride = source.stride(1);
  const uint8_t* y =
      memory.resolve(source.physical_address(0), softcard::plane_extent(y_stride, sw, sh));
  const uint8_t* uv =
      memory.resolve(source.physical_address(1), softcard::plane_extent(uv_stride, sw, sh / 2));
  if (y == nullptr || uv == nullptr) return false;

  // Part of the source to take; chroma pairs cover two pixels, so it starts on even pixels.
  ImageRect crop = request.crop;
  if (crop.x == 0 && crop.y == 0 && crop.width == 0 && crop.height == 0) {
    crop.width = static_cast<int32_t>(sw);
    crop.height = static_cast<int32_t>(sh);
  }
  crop.x &= ~1;
  crop.y &= ~1;
  if (crop.x < 0 || crop.y < 0 || crop.width < 2 || crop.height < 2 ||
      static_cast<uint32_t>(crop.x + crop.width) > sw ||
      static_cast<uint32_t>(crop.y + crop.height) > sh)
    return false;

  const int W = static_cast<int>(destination.width()), H = static_cast<int>(destination.height());
  const size_t out_stride = destination.stride(0);
  uint8_t* out = memory.resolve(destination.physical_address(0),
                                softcard::plane_extent(out_stride, 3ull * W, H));
  if (out == nullptr) return false;

  const Placement p = place(crop.width, crop.height, W, H, request);

  // Scale both planes to the placed size, then convert straight into the destination.
  const cv::Mat src_y(crop.height, crop.width, CV_8UC1,
                      const_cast<uint8_t*>(y + crop.y * y_stride + crop.x), y_stride);
  const cv::Mat src_uv(crop.height / 2, crop.width / 2, CV_8UC2,
                       const_cast<uint8_t*>(uv + (crop.y / 2) * uv_stride + crop.x), uv_stride);
  const int interpolation = request.interpolation == 1 ? cv::INTER_NEAREST : cv::INTER_LINEAR;
  cv::resize(src_y, luma_, cv::Size(p.width, p.height), 0, 0, interpolation);
  cv::resize(src_uv, chroma_, cv::Size((p.width + 1) / 2, (p.height + 1) / 2), 0, 0, interpolation);
  const bool rgb = out_format == PixelFormat::kRGB888;
  softcard::nv12_to_bgr(luma_.ptr<uint8_t>(), luma_.step, chroma_.ptr<uint8_t>(), chroma_.step,
                        p.width, p.height, out + p.y * out_stride + 3 * p.x, out_stride, rgb);

  // The fill colour is 0x00RRGGBB.
  const uint8_t r = (request.fill_color >> 16) & 0xFF, g = (request.fill_color >> 8) & 0xFF,
                b = request.fill_color & 0xFF;
  const uint8_t colour[3] = {rgb ? r : b, g, rgb ? b : r};
  fill(out, out_stride, 0, 0, W, p.y, colour);
  fill(out, out_stride, 0, p.y + p.height, W, H - p.y - p.height, colour);
  fill(out, out_stride, 0, p.y, p.x, p.height, colour);
  fill(out, out_stride, p.x + p.width, p.y, W - p.x - p.width, p.height, colour);
  memory.mark_written(destination.physical_address(0));
  return true;
}

}  // namespace

std::unique_ptr<ImageProcessor> CreateImageProcessor() {
  return std::make_unique<SoftImageProcessor>();
}

}  // namespace qzvsdk::common
