// Cost of one qzpeople inference per frame, on one core (OpenCV limited to one thread, as the
// application runs it): the real street frame of the plugin's tests at the footage's own
// 768x576 and scaled to 1920x1080 as the software card presents it, at several detection
// scales. The plugin is loaded with dlopen, as the application loads it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz_plugin.h"

namespace {

struct Api {
  int32_t (*init)(const char*, int32_t, void**);
  int32_t (*infer)(void*, const plugin_image_t*, plugin_result_t*);
  int32_t (*release)(void*, plugin_result_t*);
  int32_t (*deinit)(void*);
};

Api load() {
  void* lib = dlopen(QZPEOPLE_PATH, RTLD_NOW);
  if (lib == nullptr) throw std::runtime_error(dlerror());
  Api a{};
  a.init = reinterpret_cast<decltype(a.init)>(dlsym(lib, "qz_plugin_init"));
  a.infer = reinterpret_cast<decltype(a.infer)>(dlsym(lib, "qz_plugin_infer"));
  a.release = reinterpret_cast<decltype(a.release)>(dlsym(lib, "qz_plugin_release_result"));
  a.deinit = reinterpret_cast<decltype(a.deinit)>(dlsym(lib, "qz_plugin_deinit"));
  return a;
}

// The street frame as packed NV12 of width x height.
std::vector<uint8_t> street_nv12(int width, int height) {
  const cv::Mat bgr = cv::imread(STREET_FRAME);
  if (bgr.empty()) throw std::runtime_error("cannot read " STREET_FRAME);
  cv::Mat scaled;
  cv::Mat i420;
  cv::resize(bgr, scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
  const size_t luma = static_cast<size_t>(width) * height;
  std::memcpy(nv12.data(), i420.data, luma);
  const uint8_t* u = i420.data + luma;
  const uint8_t* v = u + luma / 4;
  for (size_t i = 0; i < luma / 4; ++i) {
    nv12[luma + 2 * i] = u[i];
    nv12[luma + 2 * i + 1] = v[i];
  }
  return nv12;
}

// Arguments: frame width, frame height, detection scale in percent, 1 to undo a 4:3 source's
// stretch to the frame (source_aspect 4/3), pyramid scale in percent, 1 for colour.
void BM_PeopleInfer(benchmark::State& state) {
  static const Api api = load();
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const std::vector<uint8_t> frame = street_nv12(width, height);
  std::string options = "{\"scale\":" + std::to_string(state.range(2) / 100.0);
  if (state.range(3)) options += ",\"source_aspect\":1.3333333";
  options += ",\"pyramid_scale\":" + std::to_string(state.range(4) / 100.0);
  if (state.range(5)) options += ",\"colour\":true";
  options += "}";
  void* instance = nullptr;
  if (api.init(options.c_str(), 0, &instance) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  plugin_image_t image{};
  image.format = 1;
  image.width = width;
  image.height = height;
  image.plane_count = 2;
  image.stride[0] = image.stride[1] = width;
  image.virt_addr[0] = const_cast<uint8_t*>(frame.data());
  image.virt_addr[1] = const_cast<uint8_t*>(frame.data()) + static_cast<size_t>(width) * height;
  image.tag = 4;
  uint64_t people = 0;
  for (auto _ : state) {
    plugin_result_t result{};
    if (api.infer(instance, &image, &result) != 0) state.SkipWithError("infer failed");
    people += result.count;
    api.release(instance, &result);
  }
  state.counters["people_per_call"] =
      benchmark::Counter(static_cast<double>(people), benchmark::Counter::kAvgIterations);
  api.deinit(instance);
}
BENCHMARK(BM_PeopleInfer)
    ->ArgNames({"w", "h", "scale%", "aspect43", "pyramid%", "colour"})
    ->Args({768, 576, 100, 0, 105, 0})    // the footage at its own size, no resizing
    ->Args({1920, 1080, 100, 0, 105, 0})  // a full 1080p frame
    ->Args({1920, 1080, 50, 0, 105, 0})   // the plugin's defaults on a 1080p frame
    ->Args({1920, 1080, 75, 1, 110, 0})   // the street demo's settings
    ->Args({1920, 1080, 75, 1, 110, 1})   // the same on colour
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
