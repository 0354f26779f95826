// The five exports of the qzmotion plugin (interface: qz_plugin.h): a MotionDetector per
// instance, fed with the luma plane of NV12 frames.
//
// Return codes of qz_plugin_init: 0 success, 1 null instance pointer, 2 unusable options (the
// reason goes to standard error), 3 out of memory.
// Return codes of qz_plugin_infer: 0 success, 1 null argument, 2 image format other than NV12,
// 3 unusable image (no luma plane, zero or oversized dimensions, stride shorter than a row, frame
// smaller than one subsampling block), 4 internal failure.
//
// No exception crosses the C boundary. Instances share no mutable state.

// The library is built with hidden visibility; the interface's declarations must be seen here
// first, with default visibility, so that its functions are exported.
#pragma GCC visibility push(default)
#include "qz_plugin.h"
#pragma GCC visibility pop

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "motion_detector.h"

namespace {

constexpr int32_t kFormatNv12 = 1;
constexpr uint32_t kMaxSide = 16384;

struct Instance {
  explicit Instance(const qzmotion::MotionOptions& options) : detector(options) {}
  qzmotion::MotionDetector detector;
  // Result of the last infer; handed out by pointer, valid until release_result or the next
  // infer on this instance.
  std::vector<plugin_detection_t> items;
};

}  // namespace

extern "C" int32_t qz_plugin_get_api_version(void) { return QZ_PLUGIN_API_VERSION; }

extern "C" int32_t qz_plugin_init(const char* options, int32_t /*flags*/, void** instance) {
  if (instance == nullptr) return 1;
  *instance = nullptr;
  try {
    qzmotion::MotionOptions parsed;
    std::string error;
    if (!qzmotion::parse_motion_options(options, &parsed, &error)) {
      std::fprintf(stderr, "qzmotion: %s\n", error.c_str());
      return 2;
    }
    *instance = new Instance(parsed);
    return 0;
  } catch (const std::exception&) {
    return 3;
  }
}

extern "C" int32_t qz_plugin_infer(void* instance, const plugin_image_t* image,
                                   plugin_result_t* result) {
  if (instance == nullptr || image == nullptr || result == nullptr) return 1;
  result->items = nullptr;
  result->count = 0;
  if (image->format != kFormatNv12) return 2;
  const uint8_t* luma = static_cast<const uint8_t*>(image->virt_addr[0]);
  const int scale = static_cast<Instance*>(instance)->detector.options().scale;
  if (image->plane_count < 1 || luma == nullptr || image->width == 0 || image->height == 0 ||
      image->width > kMaxSide || image->height > kMaxSide || image->stride[0] < image->width ||
      image->width < static_cast<uint32_t>(scale) || image->height < static_cast<uint32_t>(scale))
    return 3;
  auto* self = static_cast<Instance*>(instance);
  try {
    self->detector.detect(luma, static_cast<int>(image->width), static_cast<int>(image->height),
                          static_cast<size_t>(image->stride[0]), &self->items);
  } catch (const std::exception&) {
    self->items.clear();
    return 4;
  }
  result->items = self->items.empty() ? nullptr : self->items.data();
  result->count = self->items.size();
  return 0;
}

extern "C" int32_t qz_plugin_release_result(void* instance, plugin_result_t* result) {
  // The array stays allocated in the instance for reuse; only the view is withdrawn.
  if (result != nullptr) {
    result->items = nullptr;
    result->count = 0;
  }
  return 0;
}

extern "C" int32_t qz_plugin_deinit(void* instance) {
  delete static_cast<Instance*>(instance);
  return 0;
}
