// The software card's neural engine on tiny models, single-threaded as the application runs it,
// so that the engine's own cost shows apart from OpenCV's inference:
//  - EngineExecute: qzclrtEngineExecute of a model whose float [1, 3, S, S] input is presented
//    as packed RGB bytes (bound buffers resolved, bytes spread into the planar float blob,
//    network run, outputs copied into card memory).
//  - OpenCvForward: the same network run directly by OpenCV on a ready float blob; the
//    difference to EngineExecute is the engine's overhead.
//  - EngineExecuteLargeOutput / OpenCvForwardLargeOutput: the same pair for a model whose
//    output is as large as its input (S x S x 3 floats), to show the cost of copying out.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "onnx_builder.h"
#include "qzcl/qzcl_rt.h"

namespace {

using onnx_builder::Element;

void ensure_engine() {
  static bool done = [] {
    cv::setNumThreads(1);
    qzclrtContext context = nullptr;
    return qzclrtCreateContext(&context, 0) == 0 && qzclrtSetCurrentContext(context) == 0 &&
           qzclrtEngineInit(QZCLRT_VNPU_DISABLE) == 0;
  }();
  if (!done) std::abort();
}

// A float [1, 3, size, size] input "x"; output "y" is the four channel-mean outputs of a small
// head, or (large) the input itself back in packed order.
std::string tiny_model(int size, bool large_output) {
  onnx_builder::Model m;
  auto x = m.input("x", Element::kFloat, {1, 3, size, size});
  if (large_output)
    m.output("y", m.transpose(x, {0, 2, 3, 1}));
  else
    m.output("y", m.from_mean(x, {1, 4}, 1.f, {0, 1, 2, 3}));
  return m.serialize();
}

void engine_execute(benchmark::State& state, bool large_output) {
  ensure_engine();
  const int size = static_cast<int>(state.range(0));
  const std::string bytes = tiny_model(size, large_output);
  void* image = nullptr;
  uint64_t model = 0, context = 0;
  qzclrtEngineIOInfo info = nullptr;
  qzclrtEngineIO io = nullptr;
  void *in = nullptr, *out = nullptr;
  bool ok = qzclrtMalloc(&image, bytes.size(), 0) == 0 &&
            qzclrtMemcpy(image, bytes.data(), bytes.size(), 1) == 0 &&
            qzclrtEngineLoadFromMem(image, bytes.size(), &model) == 0 &&
            qzclrtEngineCreateContext(model, &context) == 0 &&
            qzclrtEngineGetIOInfo(model, &info) == 0 && qzclrtEngineCreateIO(info, &io) == 0;
  const uint64_t in_size = ok ? qzclrtEngineGetInputSizeByIndex(info, 0, 0) : 0;
  const uint64_t out_size = ok ? qzclrtEngineGetOutputSizeByIndex(info, 0, 0) : 0;
  ok = ok && qzclrtMalloc(&in, in_size, 0) == 0 && qzclrtMalloc(&out, out_size, 0) == 0 &&
       qzclrtEngineSetInputBufferByIndex(io, 0, in, in_size) == 0 &&
       qzclrtEngineSetOutputBufferByIndex(io, 0, out, out_size) == 0;
  if (!ok) {
    state.SkipWithError("model set-up failed");
    return;
  }
  std::vector<uint8_t> pixels(in_size);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  qzclrtMemcpy(in, pixels.data(), pixels.size(), 1);
  for (auto _ : state) {
    if (qzclrtEngineExecute(model, context, 0, io) != 0) {
      state.SkipWithError("execute failed");
      break;
    }
  }
  state.counters["out_bytes"] = static_cast<double>(out_size);
  qzclrtFree(in);
  qzclrtFree(out);
  qzclrtFree(image);
  qzclrtEngineDestroyIO(io);
  qzclrtEngineDestroyIOInfo(info);
  qzclrtEngineUnload(model);
}

void opencv_forward(benchmark::State& state, bool large_output) {
  cv::setNumThreads(1);
  const int size = static_cast<int>(state.range(0));
  const std::string bytes = tiny_model(size, large_output);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  const std::vector<int> shape = {1, 3, size, size};
  cv::Mat blob(shape, CV_32F);
  cv::randu(blob, 0, 255);
  std::vector<cv::Mat> outs;
  const std::vector<cv::String> names = {"y"};
  for (auto _ : state) {
    net.setInput(blob, "x");
    net.forward(outs, names);
    benchmark::DoNotOptimize(outs[0].data);
  }
}

void BM_EngineExecute(benchmark::State& state) { engine_execute(state, false); }
void BM_OpenCvForward(benchmark::State& state) { opencv_forward(state, false); }
void BM_EngineExecuteLargeOutput(benchmark::State& state) { engine_execute(state, true); }
void BM_OpenCvForwardLargeOutput(benchmark::State& state) { opencv_forward(state, true); }

BENCHMARK(BM_EngineExecute)->Arg(64)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvForward)->Arg(64)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineExecuteLargeOutput)->Arg(64)->Arg(640)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCvForwardLargeOutput)->Arg(64)->Arg(640)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
