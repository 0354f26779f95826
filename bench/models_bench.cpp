// Cost of one forward pass of each stand-in model (build/models, written by
// tools/make_models.py) with OpenCV's DNN module, the software card's engine, on one core.
// The input is a painted scene frame placed as the card places it; the cost does not depend on
// the picture, but a real frame keeps the figures honest should that ever change.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "scene_model.h"
#include "scene_painter.h"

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

}  // namespace

BENCHMARK_MAIN();
