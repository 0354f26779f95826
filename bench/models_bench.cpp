// Cost of one forward pass of each model on one core:
// - the stand-in models (build/models, written by tools/make_models.py) with OpenCV's DNN
//   module, the software card's engine, on a painted scene frame placed as the card places it;
// - the trained models of `make models` (models/ in the source tree), when they are there,
//   through trelvo's own engine as a channel runs them: a real street frame placed into the
//   model input by the card, then the engine's execute (input spread into the network's blob,
//   the forward pass, outputs written to card memory) timed alone.
// The cost does not depend on the picture, but a real frame keeps the figures honest should
// that ever change.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "device_image.h"
#include "qzcl_manager.h"
#include "scene_model.h"
#include "scene_painter.h"
#include "tensor_model.h"

namespace {

// Frame 90 of the default scene, scaled by `scale`, at (x, y) in a w x h input of grey `fill`;
// float RGB 0..255 in NCHW order, as the engine feeds the network.
cv::Mat model_input(int w, int h, double scale, int x, int y, int fill) {
  const scene::SceneModel model = scene::SceneModel::plan(scene::SceneSettings{});
  const scene::ScenePainter painter(model);
  cv::Mat bgr;
  painter.render(90, bgr);
  cv::Mat placed(h, w, CV_8UC3, cv::Scalar::all(fill));
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
  scaled(cv::Rect(0, 0, std::min(scaled.cols, w - x), std::min(scaled.rows, h - y)))
      .copyTo(placed(cv::Rect(x, y, std::min(scaled.cols, w - x), std::min(scaled.rows, h - y))));
  return cv::dnn::blobFromImage(placed, 1.0, cv::Size(), cv::Scalar(), /*swapRB=*/true);
}

void run(benchmark::State& state, const std::string& file, const cv::Mat& input) {
  cv::setNumThreads(1);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(TRELVO_MODEL_DIR) + "/" + file);
  std::vector<cv::String> names = net.getUnconnectedOutLayersNames();
  std::vector<cv::Mat> outs;
  net.setInput(input);
  net.forward(outs, names);  // first pass allocates
  for (auto _ : state) {
    net.setInput(input);
    net.forward(outs, names);
    benchmark::DoNotOptimize(outs.data());
  }
}

void BM_SegForward(benchmark::State& state) {
  run(state, "seg.onnx", model_input(640, 384, 1.0 / 3.0, 0, 0, 127));
}
BENCHMARK(BM_SegForward)->Unit(benchmark::kMillisecond);

void BM_DepthForward(benchmark::State& state) {
  run(state, "depth.onnx", model_input(518, 518, 518.0 / 1920.0, 0, 113, 114));
}
BENCHMARK(BM_DepthForward)->Unit(benchmark::kMillisecond);

void BM_TrainedForward(benchmark::State& state, const std::string& path, const std::string& kind) {
  cv::setNumThreads(1);
  qzcl_Dev_Init(0);
  trelvo::TensorModel model;
  model.init(path, kind);
  cv::Mat street = cv::imread(STREET_FRAME), full;
  cv::resize(street, full, cv::Size(1920, 1080));
  trelvo::ImagePtr frame = trelvo::nv12(1920, 1080);
  trelvo::upload_bgr(full, *frame);
  model.run(*frame);  // places the frame; the first pass allocates
  for (auto _ : state) benchmark::DoNotOptimize(model.runner.inference());
  state.counters["input_width"] = model.placement.input_width;
  state.counters["input_height"] = model.placement.input_height;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The real networks' graphs with untrained weights (make models UNTRAINED=1) cost what the
  // trained ones do: nothing in them depends on the weights' values.
  const struct {
    const char* name;
    const char* file;
    const char* kind;
  } trained[] = {{"BM_TrainedSegForward", "yolo26n-seg.onnx", "seg"},
                 {"BM_TrainedDepthForward", "depth-anything-v2-small.onnx", "depth"},
                 {"BM_UntrainedSegForward", "untrained/yolo26n-seg.onnx", "seg"},
                 {"BM_UntrainedDepthForward", "untrained/depth-anything-v2-small.onnx", "depth"}};
  for (const auto& t : trained) {
    const std::string path = std::string(TRELVO_TRAINED_MODEL_DIR) + "/" + t.file;
    if (access(path.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "models_bench: %s skipped: no %s (make models fetches it)\n", t.name,
                   path.c_str());
      continue;
    }
    benchmark::RegisterBenchmark(t.name, BM_TrainedForward, path, std::string(t.kind))
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
