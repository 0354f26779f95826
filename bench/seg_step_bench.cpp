// What one result of a "seg" channel costs its AI thread beyond the model's forward pass: the
// frame placed into the 640-wide model input on the card, the outputs copied to the host,
// detections and instance masks decoded, the display drawn, and both overlays (mask and
// display) uploaded and upscaled. The stand-in model (build/models/seg.onnx) runs on painted
// scene frames, so the detections and masks are those a channel of the demo scene gets; the
// trained YOLO26n-seg of `make models` (models/yolo26n-seg.onnx), when it is there, runs on a
// real street frame with people in it.
//
// Each iteration runs the whole step as the AI thread does, then the forward pass alone once
// more, and reports both with their difference ("beyond_forward_ms", the figure of interest),
// in CPU time of the benchmark's thread (OpenCV limited to one thread, as in the application),
// so that other work on a shared host does not count.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "device_image.h"
#include "drawing.h"
#include "overlay.h"
#include "qzcl_manager.h"
#include "scene_model.h"
#include "scene_painter.h"
#include "tensor_model.h"

namespace {

using qzpipeline::ai::Detection;

// CPU time of the calling thread, milliseconds.
double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The display the AI thread draws for a result: a box per detection, title bar and status.
cv::Mat display(const std::vector<Detection>& detections, int result) {
  const cv::Scalar white(240, 240, 240);
  cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const Detection& d : detections) trelvo::small_box(canvas, d, "seg");
  cv::rectangle(canvas, cv::Point(0, 0), cv::Point(640, 29), cv::Scalar(18, 24, 34), cv::FILLED);
  trelvo::small_text(canvas, "3  Segmentation", 8, 13, 0.4, white);
  trelvo::small_text(canvas,
                     "AI #" + std::to_string(result) + " | objects " +
                         std::to_string(detections.size()) + " | video independent of AI",
                     8, 25, 0.31, white);
  return canvas;
}

// Frames 60 to 99 of the default scene on the card, every fourth.
std::vector<trelvo::ImagePtr> scene_frames() {
  const scene::SceneModel scene_model = scene::SceneModel::plan(scene::SceneSettings{});
  const scene::ScenePainter painter(scene_model);
  std::vector<trelvo::ImagePtr> frames;
  cv::Mat bgr;
  for (int i = 60; i < 100; i += 4) {
    painter.render(i, bgr);
    cv::Mat full;
    cv::resize(bgr, full, cv::Size(1920, 1080));
    frames.push_back(trelvo::nv12(1920, 1080));
    trelvo::upload_bgr(full, *frames.back());
  }
  return frames;
}

// The street frame of the people detector's tests, scaled to the card's 1080p as the decoder does.
std::vector<trelvo::ImagePtr> street_frames() {
  cv::Mat full;
  cv::resize(cv::imread(STREET_FRAME), full, cv::Size(1920, 1080));
  std::vector<trelvo::ImagePtr> frames{trelvo::nv12(1920, 1080)};
  trelvo::upload_bgr(full, *frames.back());
  return frames;
}

void BM_SegResult(benchmark::State& state, const std::string& path,
                  std::vector<trelvo::ImagePtr> (*make_frames)()) {
  cv::setNumThreads(1);
  qzcl_Dev_Init(0);
  trelvo::TensorModel model;
  model.init(path, "seg");
  const std::vector<trelvo::ImagePtr> frames = make_frames();

  trelvo::OverlayPool masks, displays;
  std::shared_ptr<trelvo::Overlay> held_mask, held_display;  // the published result's
  double step_ms = 0, forward_ms = 0, objects = 0;
  int result = 0;
  for (auto _ : state) {
    const trelvo::Image& frame = *frames[static_cast<size_t>(result) % frames.size()];
    const double start = thread_ms();
    model.run(frame);
    cv::Mat mask;
    const std::vector<Detection> detections = model.segmentation(mask);
    if (!mask.empty()) held_mask = masks.get(mask, 115, true);
    held_display = displays.get(display(detections, result), 255, true);
    step_ms += thread_ms() - start;
    objects += static_cast<double>(detections.size());

    const double forward = thread_ms();
    benchmark::DoNotOptimize(model.runner.inference());
    forward_ms += thread_ms() - forward;
    ++result;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = step_ms / n;
  state.counters["forward_ms"] = forward_ms / n;
  state.counters["beyond_forward_ms"] = (step_ms - forward_ms) / n;
  state.counters["objects"] = objects / n;
  state.counters["input_width"] = model.placement.input_width;
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_SegResult", BM_SegResult,
                               std::string(TRELVO_MODEL_DIR) + "/seg.onnx", &scene_frames)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3.0);
  const std::string trained = std::string(TRELVO_TRAINED_MODEL_DIR) + "/yolo26n-seg.onnx";
  if (access(trained.c_str(), R_OK) == 0) {
    benchmark::RegisterBenchmark("BM_TrainedSegResult", BM_SegResult, trained, &street_frames)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
  } else {
    std::fprintf(stderr, "seg_step_bench: BM_TrainedSegResult skipped: no %s (make models)\n",
                 trained.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
