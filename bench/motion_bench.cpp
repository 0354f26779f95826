// Cost of one qzmotion inference on a 1920x1080 NV12 frame with moving objects, on one core
// (OpenCV limited to one thread, as the application runs it). The plugin is loaded with dlopen,
// as the application loads it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz_plugin.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 16;  // distinct frames cycled through

// Entry points looked up in the plugin. The benchmark takes 0 from init and infer as success, and
// passes each result to release after use.
struct Api {
  int32_t (*init)(const char*, int32_t, void**);
  int32_t (*infer)(void*, const plugin_image_t*, plugin_result_t*);
  int32_t (*release)(void*, plugin_result_t*);
  int32_t (*deinit)(void*);
};

// The library handle is never closed, so the pointers stay valid until the process ends. RTLD_NOW
// binds the plugin's functions at load, keeping lazy binding out of the timed calls.
Api load() {
  void* lib = dlopen(QZMOTION_PATH, RTLD_NOW);
  if (lib == nullptr) throw std::runtime_error(dlerror());
  Api a{};
  a.init = reinterpret_cast<decltype(a.init)>(dlsym(lib, "qz_plugin_init"));
  a.infer = reinterpret_cast<decltype(a.infer)>(dlsym(lib, "qz_plugin_infer"));
  a.release = reinterpret_cast<decltype(a.release)>(dlsym(lib, "qz_plugin_release_result"));
  a.deinit = reinterpret_cast<decltype(a.deinit)>(dlsym(lib, "qz_plugin_deinit"));
  return a;
}

// Textured road-like background with six objects moving at different speeds, some of them tall.
std::vector<std::vector<uint8_t>> make_frames() {
  std::vector<std::vector<uint8_t>> frames(kFrames);
  // The fixed seed gives the same pictures in every run, so timings can be compared.
  cv::RNG rng(7);
  // NV12 takes 1.5 bytes per pixel, 3110400 here. Only the luma part is painted below; the chroma
  // stays at the neutral 128.
  std::vector<uint8_t> background(static_cast<size_t>(kWidth) * kHeight * 3 / 2, 128);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      background[y * kWidth + x] =
          static_cast<uint8_t>(70 + (x * 7 + y * 13) % 20 + rng.uniform(0, 4));
  struct Mover {
    int x, y, w, h, vx, vy, luma;
  };
  // Background luma lies between 70 and 92, so five movers are brighter and the last, at 25, is
  // darker.
  const Mover movers[] = {{0, 220, 210, 80, 24, 0, 220},   {1700, 400, 400, 125, -18, 0, 190},
                          {300, 580, 200, 76, 30, 0, 160}, {1500, 760, 100, 60, -26, 0, 230},
                          {900, 0, 34, 92, 0, 9, 200},     {1200, 1000, 32, 90, 0, -8, 25}};
  for (int k = 0; k < kFrames; ++k) {
    // Every frame starts from the same background, noise included, so only the movers differ
    // between frames.
    frames[k] = background;
    for (const Mover& m : movers) {
      // Velocities are pixels per frame: the first mover starts at x = 0 and reaches 360 in frame
      // 15.
      const int x0 = m.x + m.vx * k;
      const int y0 = m.y + m.vy * k;
      // Clipping keeps a mover that crosses the border from wrapping into the next row or running
      // into the chroma plane.
      for (int y = std::max(0, y0); y < std::min(kHeight, y0 + m.h); ++y)
        for (int x = std::max(0, x0); x < std::min(kWidth, x0 + m.w); ++x)
          frames[k][y * kWidth + x] = static_cast<uint8_t>(m.luma);
    }
  }
  return frames;
}

void BM_MotionInfer1080p(benchmark::State& state) {
  // Both statics are shared by the two scale runs, so loading and painting happen once, outside
  // the timed loop.
  static const Api api = load();
  static const std::vector<std::vector<uint8_t>> frames = make_frames();
  const std::string options = "{\"scale\":" + std::to_string(state.range(0)) + "}";
  void* instance = nullptr;
  if (api.init(options.c_str(), 0, &instance) != 0) {
    state.SkipWithError("init failed");
    return;
  }
  plugin_image_t image{};
  image.format = 1;
  image.width = kWidth;
  image.height = kHeight;
  image.plane_count = 2;
  // Interleaved chroma has half as many samples across but two bytes each, so both planes have the
  // same stride.
  image.stride[0] = image.stride[1] = kWidth;
  image.tag = 4;
  // Points the image at frame k modulo 16 without copying. The chroma plane starts 2073600 bytes
  // in, right after the luma. After frame 15 the movers jump back to their starting places.
  auto point_at = [&](int k) {
    auto* base = const_cast<uint8_t*>(frames[k % kFrames].data());
    image.virt_addr[0] = base;
    image.virt_addr[1] = base + kWidth * kHeight;
  };
  // Past the warm-up, so every timed call does the full work.
  for (int k = 0; k < 8; ++k) {
    point_at(k);
    plugin_result_t result{};
    api.infer(instance, &image, &result);
    api.release(instance, &result);
  }
  int k = 0;
  uint64_t boxes = 0;
  for (auto _ : state) {
    point_at(k++);
    plugin_result_t result{};
    if (api.infer(instance, &image, &result) != 0) state.SkipWithError("infer failed");
    // The count is read before the result is released. Release runs inside the timed loop, so its
    // cost is part of the figure.
    boxes += result.count;
    api.release(instance, &result);
  }
  // The total is divided by the number of iterations, giving the mean boxes per call.
  state.counters["boxes_per_call"] =
      benchmark::Counter(static_cast<double>(boxes), benchmark::Counter::kAvgIterations);
  api.deinit(instance);
}
BENCHMARK(BM_MotionInfer1080p)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

// A main of its own lets the thread limit take effect before any benchmark runs.
int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
