/*
 * Loads a shared library, binds its five C entry points and turns a frame into a list of
 * detections. `init` has to succeed before `run`, because it sets the function pointers and the
 * instance that `run` and the destructor use. A frame then goes through `describe` into a plain C
 * struct, the plugin fills a result, and `copy_result` checks and copies the records before a
 * guard object gives the result back.
 */
#include "plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "require.h"

namespace trelvo {

// `copy_result` sizes its memcpy by the plugin's record but allocates Detection elements, so
// differing sizes would overrun the vector or shift the records.
static_assert(sizeof(qzpipeline::ai::Detection) == sizeof(plugin_detection_t),
              "plugin records are detections byte for byte");

Plugin::~Plugin() {
  if (instance_ != nullptr && deinit_ != nullptr) deinit_(instance_);
}

void Plugin::init(const std::string& path, const json& options) {
  library_ = dlopen(path.c_str(), RTLD_NOW);
  if (library_ == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; a second call would
    // return null.
    const char* error = dlerror();
    throw std::runtime_error(error != nullptr ? error : "cannot load " + path);
  }
  using VersionFn = int32_t (*)();
  using InitFn = int32_t (*)(const char*, int32_t, void**);
  auto version = reinterpret_cast<VersionFn>(dlsym(library_, "qz_plugin_get_api_version"));
  auto init = reinterpret_cast<InitFn>(dlsym(library_, "qz_plugin_init"));
  infer_ = reinterpret_cast<InferFn>(dlsym(library_, "qz_plugin_infer"));
  release_result_ = reinterpret_cast<ReleaseFn>(dlsym(library_, "qz_plugin_release_result"));
  deinit_ = reinterpret_cast<DeinitFn>(dlsym(library_, "qz_plugin_deinit"));
  // Everything is checked before the plugin's init runs, so no instance is created that `deinit_`
  // could not release. The null test comes before the `version()` call.
  require(version != nullptr && version() == QZ_PLUGIN_API_VERSION && init != nullptr &&
              infer_ != nullptr && release_result_ != nullptr && deinit_ != nullptr,
          "Bad plugin ABI");
  // Invalid UTF-8 in an option is replaced rather than making dump throw; valid non-ASCII text
  // stays as UTF-8, unescaped.
  const std::string text = options.dump(-1, ' ', false, json::error_handler_t::replace);
  require(init(text.c_str(), 0, &instance_) == 0, "Plugin init failed: " + path);
}

plugin_image_t Plugin::describe(const qzvsdk::common::QzImage& frame) {
  plugin_image_t image;
  std::memset(&image, 0, sizeof(image));
  image.format = static_cast<int32_t>(frame.format());
  image.width = frame.width();
  image.height = frame.height();
  image.plane_count = frame.plane_count();
  for (size_t plane = 0; plane < image.plane_count && plane < 3; ++plane) {
    image.stride[plane] = frame.stride(plane);
    image.phys_addr[plane] = frame.physical_address(plane);
    image.virt_addr[plane] = frame.virtual_address(plane);
    image.block_id[plane] = frame.block_id(plane);
  }
  image.tag = 4;
  return image;
}

namespace {

// Hands a result back to its plugin exactly once, when the call that got it ends, however it
// ends: a failed inference, a copy that cannot be made (a count no memory holds) or a return.
class ResultRelease {
 public:
  ResultRelease(int32_t (*release)(void*, plugin_result_t*), void* instance,
                plugin_result_t* result)
      : release_(release), instance_(instance), result_(result) {}
  ~ResultRelease() { release_(instance_, result_); }
  ResultRelease(const ResultRelease&) = delete;
  ResultRelease& operator=(const ResultRelease&) = delete;

 private:
  int32_t (*release_)(void*, plugin_result_t*);
  void* instance_;
  plugin_result_t* result_;
};

}  // namespace

std::vector<qzpipeline::ai::Detection> Plugin::run(const qzvsdk::common::QzImage& frame) {
  const plugin_image_t image = describe(frame);
  plugin_result_t result;
  std::memset(&result, 0, sizeof(result));
  const int32_t rc = infer_(instance_, &image, &result);
  // The returned vector is built before this guard is destroyed, so the records are copied before
  // the plugin gets them back.
  const ResultRelease release(release_result_, instance_, &result);
  if (rc != 0) throw std::runtime_error("Plugin inference failed: " + std::to_string(rc));
  return copy_result(result);
}

std::vector<qzpipeline::ai::Detection> Plugin::copy_result(const plugin_result_t& result) {
  if (result.count == 0) return {};
  if (result.items == nullptr)
    throw std::runtime_error("Plugin result without records: " + std::to_string(result.count));
  if (result.count > kMaxRecords) {
    throw std::runtime_error("Plugin result too large: " + std::to_string(result.count) +
                             " records");
  }
  // With count at most 4096 here, neither the allocation nor the byte count below can overflow.
  std::vector<qzpipeline::ai::Detection> detections(result.count);
  std::memcpy(detections.data(), result.items, detections.size() * sizeof(plugin_detection_t));
  return detections;
}

}  // namespace trelvo
