// Host post-processing of the built-in model's outputs, single-threaded as a channel's AI thread
// runs it (OpenCV limited to one thread):
//  - Yolo26Decode: the outputs of a 640x640 segmentation model (grids 80x80, 40x40 and 20x20,
//    160x160 prototypes) with 40 objects, 30 of which are kept, into detections and the colour
//    mask of a 1920x1080 frame's footprint (640x360). Arg 0 is the decoder, arg 1 the plain
//    recipe it is held to; the counter "identical" is 1 when both give the same detections and
//    mask bit for bit (checked before timing).
//  - DepthDecode: a 518x518 depth map of a centred 1920x1080 frame into its colour image.
// The frame-to-model-input conversion is the ImageProcessor benchmark of softcard_bench.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "depth_decoder.h"
#include "yolo26_decoder.h"
#include "yolo26_reference.h"

namespace {

using qzpipeline::ai::Detection;
using trelvo::InputPlacement;

// Outputs of a 640x640 segmentation model: low logits and small random values everywhere, 40
// objects of 32 to 200 pixels each seen by two or three neighbouring cells of one head (the
// weaker ones suppressed), smooth prototypes so that the masks are blobs.
struct SegScene {
  SegScene() {
    cv::setNumThreads(1);
    cv::RNG rng(2024);
    for (int h = 0; h < 3; ++h) {
      const int g = 640 / (8 << h);
      const int n = g * g;
      data[3 * h].resize(n * 4);
      data[3 * h + 1].resize(n * 80);
      data[3 * h + 2].resize(n * 32);
      fill(rng, data[3 * h], 0.5, 3.0);
      fill(rng, data[3 * h + 1], -12.0, -2.0);
      fill(rng, data[3 * h + 2], -1.5, 1.5);
    }
    data[9].resize(32 * 160 * 160);
    cv::Mat protos(32 * 160, 160, CV_32F, data[9].data());
    rng.fill(protos, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(protos, protos, cv::Size(9, 9), 3.0);
    protos *= 3.0;

    for (int i = 0; i < 40; ++i) {
      // Objects on a loose 8x5 lattice over the top 360 rows, so that they barely overlap.
      const float size = rng.uniform(32.0f, 200.0f);
      const float cx = 40.0f + 80.0f * (i % 8), cy = 36.0f + 72.0f * (i / 8);
      const int h = size < 64 ? 0 : size < 128 ? 1 : 2;
      const int stride = 8 << h, g = 640 / stride;
      const int col = static_cast<int>(cx / stride), row = static_cast<int>(cy / stride);
      const int class_id = i % 7;
      for (int k = 0; k < 3 && col + k < g; ++k) {
        const int cell = row * g + col + k;
        const float ccx = col + k + 0.5f, ccy = row + 0.5f, half = size / 2 / stride;
        float* d = &data[3 * h][cell * 4];
        d[0] = ccx - (cx / stride - half);
        d[1] = ccy - (cy / stride - half);
        d[2] = (cx / stride + half) - ccx;
        d[3] = (cy / stride + half) - ccy;
        data[3 * h + 1][cell * 80 + class_id] = 3.0f - 0.1f * i - k;
      }
    }
    for (int i = 0; i < 10; ++i) {
      qz_runner_tensor_t t;
      const int g = i < 9 ? 640 / (8 << (i / 3)) : 0;
      const uint32_t last[3] = {4, 80, 32};
      t.shape = i < 9 ? std::vector<uint32_t>{1, uint32_t(g), uint32_t(g), last[i % 3]}
                      : std::vector<uint32_t>{1, 32, 160, 160};
      t.size = static_cast<int32_t>(data[i].size() * sizeof(float));
      t.host_addr = data[i].data();
      tensors.push_back(t);
    }
    placement.input_width = placement.input_height = 640;
    placement.scale = 1.0f / 3.0f;
    placement.resized_width = 640;
    placement.resized_height = 360;
  }

  static void fill(cv::RNG& rng, std::vector<float>& v, double lo, double hi) {
    cv::Mat m(1, static_cast<int>(v.size()), CV_32F, v.data());
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  }

  std::array<std::vector<float>, 10> data;
  std::vector<qz_runner_tensor_t> tensors;
  InputPlacement placement;
};

bool identical(const std::vector<Detection>& a, const cv::Mat& mask_a,
               const std::vector<Detection>& b, const cv::Mat& mask_b) {
  if (a.size() != b.size() || mask_a.size() != mask_b.size()) return false;
  if (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Detection)) != 0)
    return false;
  return cv::norm(mask_a, mask_b, cv::NORM_INF) == 0.0;
}

void Yolo26Decode(benchmark::State& state) {
  const SegScene scene;
  const bool plain = state.range(0) == 1;
  cv::Mat fast_mask, plain_mask;
  const std::vector<Detection> fast =
      trelvo::decode_yolo26(scene.tensors, scene.placement, fast_mask);
  const std::vector<Detection> reference =
      trelvo::reference::decode_yolo26(scene.tensors, scene.placement, plain_mask);
  const bool same = identical(fast, fast_mask, reference, plain_mask);
  if (!same) state.SkipWithError("the decoder differs from the plain recipe");
  cv::Mat mask;
  for (auto _ : state) {
    const std::vector<Detection> d =
        plain ? trelvo::reference::decode_yolo26(scene.tensors, scene.placement, mask)
              : trelvo::decode_yolo26(scene.tensors, scene.placement, mask);
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["kept"] = static_cast<double>(fast.size());
  state.counters["identical"] = same ? 1 : 0;
  state.SetLabel(plain ? "plain recipe" : "decoder");
}
BENCHMARK(Yolo26Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void DepthDecode(benchmark::State& state) {
  cv::setNumThreads(1);
  // Smooth positive relative depth, with a few holes.
  cv::Mat depth(518, 518, CV_32F);
  cv::RNG rng(7);
  rng.fill(depth, cv::RNG::UNIFORM, 0.5, 20.0);
  cv::GaussianBlur(depth, depth, cv::Size(31, 31), 10.0);
  for (int i = 0; i < 500; ++i) depth.at<float>(rng.uniform(0, 518), rng.uniform(0, 518)) = 0.0f;
  qz_runner_tensor_t t;
  t.shape = {1, 1, 518, 518};
  t.size = static_cast<int32_t>(depth.total() * sizeof(float));
  t.host_addr = depth.data;
  const std::vector<qz_runner_tensor_t> outputs{t};
  InputPlacement p;
  p.input_width = p.input_height = 518;
  p.scale = 518.0f / 1920.0f;
  p.pad_y = 113;
  p.resized_width = 518;
  p.resized_height = 291;
  for (auto _ : state) {
    cv::Mat image = trelvo::decode_depth(outputs, p);
    benchmark::DoNotOptimize(image.data);
  }
}
BENCHMARK(DepthDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
