// Speed of the software card's video path at 1080p: H.264 encoding of device images and decoding
// of a file into device images. The work runs on the card's own threads, so every benchmark
// reports frames per second of wall time and frames per second of process CPU time ("per core").
//
// A channel works at the pace of its source, like a live camera: each stage wakes for a frame,
// works and sleeps. The paced variants (second argument 1) do the same work at 30 frames per
// second, and BM_CopyAfterIdle copies a frame after idle gaps: on a shared host, where whatever
// was in the caches is gone after an idle gap, the same work costs more CPU at that pace.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/card_memory.h"
#include "qzvsdk/codec/video_encoder.h"
#include "qzvsdk/pipeline/muxer.h"
#include "qzvsdk/pipeline/pipeline.h"

namespace {

using qzvsdk::codec::EncodedPacket;
using qzvsdk::common::ImageAllocationOptions;
using qzvsdk::common::PixelFormat;
using qzvsdk::common::QzImage;
using qzvsdk::common::internal::QzImageAccess;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr double kFps = 30.0;

// CPU seconds of the process (CLOCK_PROCESS_CPUTIME_ID) or of the calling thread.
double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Frames with moving structure and some noise, so the encoder has real work (a flat picture
// encodes far faster than a camera's).
std::vector<std::shared_ptr<QzImage>> moving_frames(int count) {
  std::vector<std::shared_ptr<QzImage>> frames;
  std::mt19937 random(7);
  softcard::CardMemory& memory = softcard::CardMemory::instance();
  for (int f = 0; f < count; ++f) {
    auto image = QzImage::Create(PixelFormat::kNV12, kWidth, kHeight, ImageAllocationOptions{});
    uint8_t* y = memory.resolve(image->physical_address(0), image->stride(0) * kHeight);
    uint8_t* uv = memory.resolve(image->physical_address(1), image->stride(1) * kHeight / 2);
    for (uint32_t row = 0; row < kHeight; ++row) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t sx = x + 6 * f, sy = row + 3 * f;
        uint8_t value = static_cast<uint8_t>(((sx / 40 + sy / 40) % 2) * 120 + (sx + sy) / 16);
        value = static_cast<uint8_t>(value + (random() % 12));
        y[row * image->stride(0) + x] = value;
      }
    }
    for (uint32_t row = 0; row < kHeight / 2; ++row) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        uv[row * image->stride(1) + x] = static_cast<uint8_t>(96 + ((x / 2 + row + f) / 8) % 64);
      }
    }
    frames.push_back(std::move(image));
  }
  return frames;
}

// Encodes `frames_per_stream` frames in each of `streams` encoders at once, submitting as fast
// as they take frames, or paced at 30 frames per second.
void BM_Encode1080p(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  const int frames_per_stream = 90;
  const auto frames = moving_frames(30);
  uint64_t encoded = 0;
  uint64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> packet_bytes{0};
    const double cpu_start = cpu_seconds();
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
      threads.emplace_back([&] {
        auto encoder = qzvsdk::codec::CreateVideoEncoder();
        qzvsdk::codec::VideoEncoderSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.fps = kFps;
        settings.bitrate_kbps = 3500;
        settings.gop = 60;
        encoder->SetPacketCallback([&](EncodedPacket p) { packet_bytes += p.data.size(); });
        encoder->Open(settings);
        encoder->Start();
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < frames_per_stream; ++i) {
          if (paced) {
            std::this_thread::sleep_until(due);
            due += std::chrono::microseconds(static_cast<int64_t>(1e6 / kFps));
          }
          // Each submission is its own wrapper, as the application submits them.
          auto& source = frames[i % frames.size()];
          std::array<qzvsdk::common::ExternalImagePlane, 3> planes;
          for (size_t p = 0; p < 2; ++p) {
            planes[p].virtual_address = source->virtual_address(p);
            planes[p].physical_address = source->physical_address(p);
          }
          auto wrapped = QzImage::WrapExternal(source->descriptor(), planes, source);
          QzImageAccess::MutableQzFrame(*wrapped).pts_us =
              static_cast<uint64_t>(std::llround(i * 1e6 / kFps));
          while (!encoder->SubmitFrame(wrapped)) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }
        encoder->Stop();
        encoder->Close();
      });
    }
    for (auto& t : threads) t.join();
    cpu += cpu_seconds() - cpu_start;
    encoded += static_cast<uint64_t>(streams) * frames_per_stream;
    bytes += packet_bytes;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(encoded), benchmark::Counter::kIsRate);
  state.counters["fps_per_core"] = encoded / cpu;
  state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / encoded;
  state.counters["kbit_per_frame"] = bytes * 8.0 / 1000.0 / encoded;
}
BENCHMARK(BM_Encode1080p)
    ->ArgNames({"streams", "paced"})
    ->Args({1, 0})
    ->Args({3, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// A 1080p H.264 clip of the moving frames at 6 Mbit/s, written once through the card's own
// encoder and muxer.
std::string clip_path() {
  static const std::string path = [] {
    const std::string file = "/tmp/video_bench_1080p.mp4";
    auto frames = moving_frames(30);
    auto muxer = qzvsdk::pipeline::CreateMuxer();
    qzvsdk::pipeline::MuxerSettings mux;
    mux.width = kWidth;
    mux.height = kHeight;
    mux.fps = kFps;
    mux.destinations = {file};
    muxer->Open(mux);
    auto encoder = qzvsdk::codec::CreateVideoEncoder();
    qzvsdk::codec::VideoEncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = kFps;
    settings.bitrate_kbps = 6000;
    settings.gop = 60;
    encoder->SetPacketCallback([&](EncodedPacket p) { muxer->WritePacket(p); });
    encoder->Open(settings);
    encoder->Start();
    for (int i = 0; i < 120; ++i) {
      auto& image = frames[i % frames.size()];
      QzImageAccess::MutableQzFrame(*image).pts_us =
          static_cast<uint64_t>(std::llround(i * 1e6 / kFps));
      while (!encoder->SubmitFrame(image))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The same image comes round again; let the encoder finish with it first.
      while (image.use_count() > 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    encoder->Stop();
    encoder->Close();
    muxer->Close();
    return file;
  }();
  return path;
}

// Decodes the clip into 1080p NV12 device images in `streams` pipelines at once, as fast as
// they go, or paced at the clip's 30 frames per second like a live camera.
void BM_Decode1080p(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  const uint64_t frames_per_stream = 120;
  const std::string input = clip_path();
  uint64_t decoded = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds();
    std::vector<std::unique_ptr<qzvsdk::pipeline::Pipeline>> pipelines;
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> counts;
    for (int s = 0; s < streams; ++s) {
      auto pipeline = qzvsdk::pipeline::CreatePipeline();
      counts.push_back(std::make_unique<std::atomic<uint64_t>>(0));
      auto* count = counts.back().get();
      pipeline->SetFrameCallback([count](std::shared_ptr<QzImage>) { ++*count; });
      qzvsdk::pipeline::PipelineConfig config;
      config.input = input;
      config.loop = true;
      config.realtime = paced;
      config.output_image.format = PixelFormat::kNV12;
      config.output_image.width = kWidth;
      config.output_image.height = kHeight;
      pipeline->Open(config);
      pipelines.push_back(std::move(pipeline));
    }
    for (auto& p : pipelines) p->Start();
    // Polled seldom when paced: the wake-ups of this thread count in the process's CPU time.
    const auto poll = std::chrono::milliseconds(paced ? 10 : 1);
    for (auto& count : counts) {
      while (*count < frames_per_stream) std::this_thread::sleep_for(poll);
    }
    for (auto& p : pipelines) {
      p->Stop();
      decoded += p->GetStats().decoded;
    }
    cpu += cpu_seconds() - cpu_start;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kIsRate);
  state.counters["fps_per_core"] = decoded / cpu;
  state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / decoded;
}
BENCHMARK(BM_Decode1080p)
    ->ArgNames({"streams", "paced"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// One 1080p NV12 frame copied (the size of the render loop's copy) after an idle gap of
// `gap_us` microseconds and then `spin_us` of busy waiting; the time is the copy's CPU time
// alone. Spinning gives a host that lowers the core's clock while idle the time to raise it
// again, so a copy that is still slow after it finds its data gone from the caches.
void BM_CopyAfterIdle(benchmark::State& state) {
  const auto gap = std::chrono::microseconds(state.range(0));
  const auto spin = std::chrono::microseconds(state.range(1));
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
  std::vector<uint8_t> from(bytes, 7), to(bytes, 1);
  std::memcpy(to.data(), from.data(), bytes);  // both in use before the first measurement
  for (auto _ : state) {
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
    const auto spin_end = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < spin_end) {
    }
    const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    state.SetIterationTime(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start);
  }
}
BENCHMARK(BM_CopyAfterIdle)
    ->ArgNames({"gap_us", "spin_us"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({33333, 0})
    ->Args({33333, 3000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(120);

}  // namespace

BENCHMARK_MAIN();
