// Fuzz target: the software card's decode pipeline on arbitrary bytes as a source file.
//
// The input is written to a file that the pipeline opens as a looping source, decoded as fast
// as it goes (no pacing) into small NV12 frames. A run ends after a few frames, or when no
// frame has come for a moment (a source that opens but yields nothing); Stop and Close must
// then return, and every frame must have gone back to the pool.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qzvsdk/pipeline/pipeline.h"

namespace {

constexpr int kFrames = 6;
constexpr auto kQuiet = std::chrono::milliseconds(100);

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/trelvo-pipeline-fuzz-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  g_path = pattern;
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(g_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  auto pipeline = qzvsdk::pipeline::CreatePipeline();
  qzvsdk::pipeline::PipelineConfig config;
  config.input = g_path;
  config.loop = true;
  config.realtime = false;
  config.output_image.format = qzvsdk::common::PixelFormat::kNV12;
  config.output_image.width = 160;
  config.output_image.height = 90;
  config.frame_pool = 2;
  if (!pipeline->Open(config)) return 0;

  std::mutex mutex;
  std::condition_variable cond;
  int frames = 0;
  pipeline->SetFrameCallback([&](std::shared_ptr<qzvsdk::common::QzImage> frame) {
    if (frame == nullptr || frame->width() != 160 || frame->height() != 90) std::abort();
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    cond.notify_all();
  });
  if (!pipeline->Start()) std::abort();
  {
    std::unique_lock<std::mutex> lock(mutex);
    int seen = -1;
    while (frames < kFrames && frames != seen) {
      seen = frames;
      cond.wait_for(lock, kQuiet, [&] { return frames >= kFrames || frames != seen; });
    }
  }
  pipeline->Stop();
  pipeline->Close();
  return 0;
}
