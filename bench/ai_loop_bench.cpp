// The application's own per-result and per-frame work on the software card, inference
// excluded: what the AI thread does after the plugin returns (boxes, title bar, legend, overlay
// upload and upscale), and what the render thread does for every frame (copy into a pooled
// output image, blend the display on top).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "device_image.h"
#include "drawing.h"
#include "image_pool.h"
#include "overlay.h"
#include "qzcl/qzcl_ivps.h"
#include "qzcl_manager.h"

namespace {

using qzpipeline::ai::Detection;
using trelvo::ImagePtr;

std::vector<Detection> scene_boxes(int count, int frame) {
  std::vector<Detection> boxes;
  for (int i = 0; i < count; ++i) {
    Detection d;
    d.x1 = static_cast<float>((i * 230 + frame * 7) % 1700);
    d.y1 = static_cast<float>(150 + (i % 4) * 200);
    d.x2 = d.x1 + 180;
    d.y2 = d.y1 + 90;
    d.score = 0.9f;
    d.class_id = (i % 3 == 0) ? 7 : 2;
    d.track_id = 100 + i;
    boxes.push_back(d);
  }
  return boxes;
}

// Boxes, title bar, count legend and the display overlay, as the AI thread draws them.
void BM_AiResultOwnWork(benchmark::State& state) {
  qzcl_Dev_Init(0);
  trelvo::OverlayPool pool;
  std::shared_ptr<trelvo::Overlay> held;  // the render thread holds the previous result
  int frame = 0;
  const cv::Scalar white(240, 240, 240);
  for (auto _ : state) {
    const auto boxes = scene_boxes(static_cast<int>(state.range(0)), frame++);
    cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const Detection& d : boxes) trelvo::small_box(canvas, d, "count");
    cv::rectangle(canvas, cv::Point(0, 0), cv::Point(640, 29), cv::Scalar(18, 24, 34), cv::FILLED);
    trelvo::small_text(canvas, "1  Vehicle count", 8, 13, 0.4, white);
    // The AI counter changes with every result: the head of this line is drawn anew each time.
    trelvo::small_text_with_tail(canvas, "AI #" + std::to_string(frame),
                                 " | objects 8 | video independent of AI", 8, 25, 0.31, white);
    cv::line(canvas, cv::Point(352, 30), cv::Point(352, 359), cv::Scalar(0, 240, 255), 1,
             cv::LINE_8);
    trelvo::small_text(canvas, "L->R 12   R->L 9", 10, 48, 0.44, white);
    trelvo::small_text(canvas, "Image-line crossings | moving camera | loops accumulate", 8, 347,
                       0.32, white);
    held = pool.get(canvas, 255, true);
  }
}
BENCHMARK(BM_AiResultOwnWork)->Arg(0)->Arg(8)->Arg(20)->Unit(benchmark::kMillisecond);

// The two halves of the above: drawing alone, and the upload and upscale alone.
void BM_AiResultDrawing(benchmark::State& state) {
  int frame = 0;
  const cv::Scalar white(240, 240, 240);
  for (auto _ : state) {
    const auto boxes = scene_boxes(8, frame++);
    cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const Detection& d : boxes) trelvo::small_box(canvas, d, "count");
    cv::rectangle(canvas, cv::Point(0, 0), cv::Point(640, 29), cv::Scalar(18, 24, 34), cv::FILLED);
    trelvo::small_text(canvas, "1  Vehicle count", 8, 13, 0.4, white);
    trelvo::small_text(canvas, "AI #1234 | objects 8 | video independent of AI", 8, 25, 0.31,
                       white);
    benchmark::DoNotOptimize(canvas.data);
  }
}
BENCHMARK(BM_AiResultDrawing)->Unit(benchmark::kMillisecond);

void BM_AiResultUpload(benchmark::State& state) {
  qzcl_Dev_Init(0);
  trelvo::OverlayPool pool;
  std::shared_ptr<trelvo::Overlay> held;
  cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  for (auto _ : state) held = pool.get(canvas, 255, true);
}
BENCHMARK(BM_AiResultUpload)->Unit(benchmark::kMillisecond);

// Copy of a decoded 1080p frame into a pooled output image and the display blended on top.
void BM_RenderStep(benchmark::State& state) {
  qzcl_Dev_Init(0);
  cv::Mat picture(1080, 1920, CV_8UC3, cv::Scalar(70, 70, 70));
  ImagePtr decoded = trelvo::nv12(1920, 1080);
  trelvo::upload_bgr(picture, *decoded);
  cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const Detection& d : scene_boxes(8, 0)) trelvo::small_box(canvas, d, "count");
  cv::rectangle(canvas, cv::Point(0, 0), cv::Point(640, 29), cv::Scalar(18, 24, 34), cv::FILLED);
  trelvo::OverlayPool overlays;
  const auto osd = overlays.get(canvas, 255, true);
  trelvo::ImagePool outputs;
  for (auto _ : state) {
    ImagePtr out = outputs.get();
    trelvo::resize_device(*decoded, *out, 0, 0, 0, 0);
    const QZCL_VIDEO_FRAME_T record = qzvsdk::common::internal::QzImageAccess::GetQzFrame(*out);
    const QZCL_IVPS_OVERLAY_T blend = trelvo::blend_descriptor(*osd);
    benchmark::DoNotOptimize(QZCL_IVPS_AlphaBlendingV3Vgp(&record, &blend, &record));
  }
}
BENCHMARK(BM_RenderStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
