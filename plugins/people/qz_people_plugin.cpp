// The five exports of the qzpeople plugin (interface: qz_plugin.h): a PeopleDetector per
// instance, fed with NV12 frames.
//
// Return codes of qz_plugin_init: 0 success, 1 null instance pointer, 2 unusable options (the
// reason goes to standard error), 3 out of memory or a failure inside OpenCV.
// Return codes of qz_plugin_infer: 0 success, 1 null argument, 2 image format other than NV12,
// 3 unusable image (no luma plane, no chroma plane with "colour", zero, odd or oversized
// dimensions, stride shorter than a row), 4 internal failure.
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

#include "people_detector.h"

namespace {

constexpr int32_t kFormatNv12 = 1;
constexpr uint32_t kMaxSide = 16384;

struct Instance {
  explicit Instance(const qzpeople::PeopleOptions& options) : detector(options) {}
  qzpeople::PeopleDetector detector;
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
    qzpeople::PeopleOptions parsed;
    std::string error;
    if (!qzpeople::parse_people_options(options, &parsed, &error)) {
      std::fprintf(stderr, "qzpeople: %s\n", error.c_str());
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
  auto* self = static_cast<Instance*>(instance);
  const bool colour = self->detector.options().colour;
  qzpeople::Nv12View frame{};
  frame.luma = static_cast<const uint8_t*>(image->virt_addr[0]);
  frame.uv = static_cast<const uint8_t*>(image->virt_addr[1]);
  frame.luma_stride = image->stride[0];
  frame.uv_stride = image->stride[1];
  frame.width = static_cast<int>(image->width);
  frame.height = static_cast<int>(image->height);
  if (image->plane_count < 1 || frame.luma == nullptr || image->width == 0 || image->height == 0 ||
      image->width > kMaxSide || image->height > kMaxSide || image->stride[0] < image->width)
    return 3;
  // The chroma plane is read only for colour detection; NV12 needs even sizes for it.
  if (colour && (image->plane_count < 2 || frame.uv == nullptr || image->stride[1] < image->width ||
                 image->width % 2 != 0 || image->height % 2 != 0))
    return 3;
  try {
    self->detector.detect(frame, &self->items);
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
