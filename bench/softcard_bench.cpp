// Hot paths of the software card's pixel work, single-threaded as the application runs it
// (OpenCV limited to one thread):
//  - RenderStep: the render thread's per-frame work: 1080p frame copied into an output image,
//    then the mask overlay (none / segmentation mask with colour key / opaque depth map) and
//    the display overlay blended on; overlays unchanged between frames, as between AI results.
//  - RenderStepFreshOverlays: the same when every frame brings new overlay content (the cost of
//    a new AI result reaching the render thread: each overlay is converted again).
//  - TileResize: a 1080p frame scaled into its 640x360 tile of the overview mosaic.
//  - OverlayUpload: the AI loop's display: the 640x360 canvas copied to the card and upscaled
//    to 1920x1080, with or without drawing its title, boxes and labels first.
//  - ImageProcessor: a 1080p frame into a 640x640 (top-left) or 518x518 (centred) model input.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "qzcl/qzcl_ivps.h"
#include "qzcl/qzcl_rt.h"
#include "qzvsdk/common/image.h"
#include "qzvsdk/common/image_processor.h"

namespace {

using qzvsdk::common::ImageAllocationOptions;
using qzvsdk::common::PixelFormat;
using qzvsdk::common::QzImage;
using qzvsdk::common::internal::QzImageAccess;

// Makes the calling thread a card context once (the benchmark runs on one thread).
void ensure_context() {
  static bool done = [] {
    cv::setNumThreads(1);
    qzclrtContext context = nullptr;
    return qzclrtCreateContext(&context, 0) == 0 && qzclrtSetCurrentContext(context) == 0;
  }();
  if (!done) std::abort();
}

std::shared_ptr<QzImage> image(PixelFormat format, int w, int h) {
  auto img = QzImage::Create(format, w, h, ImageAllocationOptions{});
  if (!img) std::abort();
  return img;
}

void upload(const cv::Mat& host, const QzImage& img, size_t plane = 0) {
  if (qzclrtMemcpy(reinterpret_cast<void*>(img.physical_address(plane)), host.data,
                   host.total() * host.elemSize(), 1) != 0)
    std::abort();
}

// A 1080p NV12 frame with some texture.
std::shared_ptr<QzImage> video_frame() {
  cv::Mat bgr(1080, 1920, CV_8UC3);
  cv::randu(bgr, 0, 255);
  cv::GaussianBlur(bgr, bgr, cv::Size(9, 9), 3);
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  auto frame = image(PixelFormat::kNV12, 1920, 1080);
  upload(i420.rowRange(0, 1080), *frame, 0);
  cv::Mat u = i420.rowRange(1080, 1350).reshape(1, 540);
  cv::Mat v = i420.rowRange(1350, 1620).reshape(1, 540);
  cv::Mat uv;
  cv::merge(std::vector<cv::Mat>{u.reshape(1, 540), v.reshape(1, 540)}, uv);
  upload(uv, *frame, 1);
  return frame;
}

// The display canvas: a title and a dozen labelled boxes on black.
void draw_display(cv::Mat& canvas, int seed) {
  canvas.setTo(cv::Scalar::all(0));
  canvas(cv::Rect(0, 0, 640, 29)).setTo(cv::Scalar(18, 24, 34));  // title bar
  cv::putText(canvas, "cam-1 count in 12 out 7", {8, 22}, 0, 0.6, {12, 12, 12}, 4, 16);
  cv::putText(canvas, "cam-1 count in 12 out 7", {8, 22}, 0, 0.6, {255, 255, 255}, 2, 16);
  for (int i = 0; i < 12; ++i) {
    const int x = 20 + (i * 97 + seed * 7) % 560, y = 40 + (i * 53 + seed * 3) % 280;
    const cv::Scalar colour((i * 70) % 256, (i * 130) % 256, (i * 200) % 256);
    cv::rectangle(canvas, {x, y}, {x + 50, y + 40}, colour, 1, 8);
    cv::putText(canvas, "car #" + std::to_string(i), {x, std::max(y - 3, 12)}, 0, 0.32,
                {12, 12, 12}, 3, 16);
    cv::putText(canvas, "car #" + std::to_string(i), {x, std::max(y - 3, 12)}, 0, 0.32, colour, 1,
                16);
  }
  cv::line(canvas, {320, 0}, {320, 359}, {0, 255, 255}, 1);
}

struct Overlay {
  std::shared_ptr<QzImage> staging, scaled;
  uint8_t alpha = 255;
  bool key = true;
};

void upscale(const Overlay& o) {
  QZCL_IVPS_ATTR_T attr{};
  if (QZCL_IVPS_CropResizeVgp(&QzImageAccess::GetQzFrame(*o.staging),
                              &QzImageAccess::GetQzFrame(*o.scaled), &attr) != 0)
    std::abort();
}

Overlay make_overlay(const cv::Mat& host, uint8_t alpha, bool key) {
  Overlay o{image(PixelFormat::kBGR888, host.cols, host.rows),
            image(PixelFormat::kBGR888, 1920, 1080), alpha, key};
  upload(host, *o.staging);
  upscale(o);
  return o;
}

// Segmentation mask (640x360): coloured instance blobs on black, colour-keyed. Depth map
// (518x291, the frame's part of a 518x518 model output): a colour-mapped ramp, opaque.
cv::Mat mask_picture(int kind) {
  if (kind == 1) {
    cv::Mat m(360, 640, CV_8UC3, cv::Scalar::all(0));
    for (int i = 0; i < 6; ++i)
      cv::ellipse(m, {80 + i * 95, 200}, {40, 70}, 0, 0, 360,
                  cv::Scalar((i * 70) % 256, 200, (i * 40) % 256), -1);
    return m;
  }
  cv::Mat ramp(291, 518, CV_8UC1), m;
  for (int r = 0; r < 291; ++r) ramp.row(r).setTo(r * 255 / 290);
  cv::applyColorMap(ramp, m, cv::COLORMAP_INFERNO);
  return m;
}

void blend(const QzImage& out, const Overlay& o) {
  const QZCL_VIDEO_FRAME_T frame = QzImageAccess::GetQzFrame(out);
  QZCL_IVPS_OVERLAY_T d{};
  d.count = 1;
  d.width = 1920;
  d.height = 1080;
  d.stride = static_cast<uint32_t>(o.scaled->stride(0));
  d.format = QZCL_IVPS_OVERLAY_BGR888;
  d.phys_addr = o.scaled->physical_address(0);
  d.alpha = o.alpha;
  d.color_key_on = o.key ? 1 : 0;
  d.color_key = 0x030303;
  if (QZCL_IVPS_AlphaBlendingV3Vgp(&frame, &d, &frame) != 0) std::abort();
}

void copy_frame(const QzImage& in, const QzImage& out) {
  QZCL_IVPS_ATTR_T attr{};
  if (QZCL_IVPS_CropResizeVpp(&QzImageAccess::GetQzFrame(in), &QzImageAccess::GetQzFrame(out),
                              &attr) != 0)
    std::abort();
}

const char* kMaskNames[] = {"display only", "seg mask + display", "depth + display"};

// Arg: 0 no mask, 1 segmentation mask (key on, alpha 115), 2 depth (key off, alpha 166).
void RenderStep(benchmark::State& state) {
  ensure_context();
  auto frame = video_frame();
  auto out = image(PixelFormat::kNV12, 1920, 1080);
  cv::Mat canvas(360, 640, CV_8UC3);
  draw_display(canvas, 0);
  const Overlay display = make_overlay(canvas, 255, true);
  const int kind = static_cast<int>(state.range(0));
  Overlay mask;
  if (kind != 0) mask = make_overlay(mask_picture(kind), kind == 1 ? 115 : 166, kind == 1);
  for (auto _ : state) {
    copy_frame(*frame, *out);
    if (kind != 0) blend(*out, mask);
    blend(*out, display);
  }
  state.SetLabel(kMaskNames[kind]);
}
BENCHMARK(RenderStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void RenderStepFreshOverlays(benchmark::State& state) {
  ensure_context();
  auto frame = video_frame();
  auto out = image(PixelFormat::kNV12, 1920, 1080);
  cv::Mat canvas(360, 640, CV_8UC3);
  draw_display(canvas, 0);
  Overlay display = make_overlay(canvas, 255, true);
  const int kind = static_cast<int>(state.range(0));
  Overlay mask;
  if (kind != 0) mask = make_overlay(mask_picture(kind), kind == 1 ? 115 : 166, kind == 1);
  for (auto _ : state) {
    state.PauseTiming();
    upscale(display);  // new content for both overlays, as after an AI result
    if (kind != 0) upscale(mask);
    state.ResumeTiming();
    copy_frame(*frame, *out);
    if (kind != 0) blend(*out, mask);
    blend(*out, display);
  }
  state.SetLabel(kMaskNames[kind]);
}
BENCHMARK(RenderStepFreshOverlays)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One AI result as a channel lives it: the display drawn anew (its counter and boxes moved on),
// uploaded and upscaled into the next of two pooled overlays (the render thread still holds
// the other), then blended onto a frame copy, which prepares the new content. Fixed iterations,
// so that instruction counts (valgrind --tool=callgrind) compare across builds.
void DisplayCycle(benchmark::State& state) {
  ensure_context();
  auto frame = video_frame();
  auto out = image(PixelFormat::kNV12, 1920, 1080);
  cv::Mat canvas(360, 640, CV_8UC3);
  draw_display(canvas, 0);
  Overlay overlays[2] = {make_overlay(canvas, 255, true), make_overlay(canvas, 255, true)};
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    draw_display(canvas, result / 4);  // boxes move every few results, the counter every one
    cv::putText(canvas, "AI #" + std::to_string(result), {400, 22}, 0, 0.4, {255, 255, 255}, 1, 16);
    state.ResumeTiming();
    const Overlay& overlay = overlays[result++ % 2];
    upload(canvas, *overlay.staging);
    upscale(overlay);
    copy_frame(*frame, *out);
    blend(*out, overlay);
  }
}
BENCHMARK(DisplayCycle)->Unit(benchmark::kMillisecond)->Iterations(40);

void TileResize(benchmark::State& state) {
  ensure_context();
  auto frame = video_frame();
  auto mosaic = image(PixelFormat::kNV12, 1920, 1080);
  QZCL_VIDEO_FRAME_T tile = QzImageAccess::GetQzFrame(*mosaic);
  tile.width = 640;
  tile.height = 360;
  tile.phys_addr[0] += 640 + 360 * tile.stride[0];
  tile.phys_addr[1] += 640 + 180 * tile.stride[1];
  QZCL_IVPS_ATTR_T attr{};
  for (auto _ : state) {
    if (QZCL_IVPS_CropResizeVpp(&QzImageAccess::GetQzFrame(*frame), &tile, &attr) != 0)
      std::abort();
  }
}
BENCHMARK(TileResize)->Unit(benchmark::kMillisecond);

// Arg: 0 upload only (copy to the card and upscale), 1 drawing included.
void OverlayUpload(benchmark::State& state) {
  ensure_context();
  cv::Mat canvas(360, 640, CV_8UC3);
  draw_display(canvas, 0);
  Overlay display = make_overlay(canvas, 255, true);
  const bool draw = state.range(0) == 1;
  int seed = 0;
  for (auto _ : state) {
    if (draw) draw_display(canvas, seed++);
    upload(canvas, *display.staging);
    upscale(display);
  }
  state.SetLabel(draw ? "draw + copy + upscale" : "copy + upscale");
}
BENCHMARK(OverlayUpload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: 0 segmentation input (640x640, top-left), 1 depth input (518x518, centred).
void ImageProcessor(benchmark::State& state) {
  ensure_context();
  auto frame = video_frame();
  const bool depth = state.range(0) == 1;
  const uint32_t side = depth ? 518 : 640;
  void* input = nullptr;
  if (qzclrtMalloc(&input, side * side * 3, 0) != 0) std::abort();
  qzvsdk::common::ImageDescriptor d;
  d.format = PixelFormat::kRGB888;
  d.width = side;
  d.height = side;
  d.strides[0] = side * 3;
  std::array<qzvsdk::common::ExternalImagePlane, 3> planes{};
  planes[0].virtual_address = input;
  planes[0].physical_address = reinterpret_cast<uint64_t>(input);
  auto wrapped = QzImage::WrapExternal(d, planes, nullptr);
  qzvsdk::common::ImageProcessRequest request;
  request.output = d;
  request.align_left = request.align_top = depth ? 0 : 1;
  request.fill_color = depth ? 0x727272 : 0x7F7F7F;
  for (auto _ : state) {
    auto processor = qzvsdk::common::CreateImageProcessor();
    if (!processor->Process(*frame, request, *wrapped)) std::abort();
  }
  state.SetLabel(depth ? "518x518 centred" : "640x640 top-left");
  wrapped.reset();
  qzclrtFree(input);
}
BENCHMARK(ImageProcessor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
