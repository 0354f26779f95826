#include "application.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <string>

#include "channel.h"
#include "config.h"
#include "events.h"
#include "helpers.h"
#include "overview.h"
#include "qzcl_manager.h"
#include "qzvsdk/common/system.h"

namespace trelvo {

std::atomic<bool> running{true};
std::atomic<int32_t> errors{0};

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sleeps until `deadline_ns` on the monotonic clock, resuming after signals.
void sleep_until(int64_t deadline_ns) {
  int64_t left = deadline_ns - now_ns();
  if (left <= 0) return;
  timespec request{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// The duration argument, converted the way strtod reads it ("10s" is 10 seconds). A text with
// no number at all, or one out of the double range, is reported as an error of the run.
struct Duration {
  double seconds = 0.0;  // 0: no limit
  std::string error;     // non-empty when the argument is unusable
};

Duration parse_duration(int argc, char** argv) {
  Duration duration;
  if (argc <= 2) return duration;
  const char* text = argv[2];
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text)
    duration.error = std::string("Invalid duration_seconds (not a number): ") + text;
  else if (errno == ERANGE && std::isinf(value))
    duration.error = std::string("Invalid duration_seconds (out of range): ") + text;
  else
    duration.seconds = value;
  return duration;
}

qzvsdk::common::SystemOptions system_options() {
  qzvsdk::common::SystemOptions options;
  options.api_level = 2;
  options.device_index = 0;
  options.enable_decoder = true;
  options.enable_encoder = true;
  options.enable_ivps = true;
  options.enable_trace = false;
  options.max_channels = 16;
  options.reserved[0] = options.reserved[1] = options.reserved[2] = 0;
  options.decoder_threads = 3;
  options.encoder_threads = 3;
  options.log_level = 0;
  return options;
}

}  // namespace

bool valid_fps(double fps) {
  return std::isfinite(fps) && fps > 0 &&
         1000000.0 / fps < static_cast<double>(std::numeric_limits<int32_t>::max());
}

nlohmann::json stats_event(const std::vector<std::unique_ptr<Channel>>& channels,
                           std::vector<uint64_t>& previous_inferred, Overview& overview,
                           double start_time, double last_stats_time, double cycle_time) {
  constexpr auto acquire = std::memory_order_acquire;
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < channels.size(); ++i) {
    Channel& channel = *channels[i];
    const auto encoder = channel.output.encoder_stats();
    const uint64_t decoded = channel.pipeline ? channel.pipeline->GetStats().decoded : 0;
    const uint64_t inferred = channel.inferred.load(acquire);
    const double result_age = std::max(0.0, seconds() - channel.last_result_time.load(acquire));
    entries.push_back({
        {"name", raw_value(channel.config, "name")},
        {"decoded", decoded},
        {"inferred", inferred},
        {"infer_fps",
         static_cast<double>(inferred - previous_inferred[i]) / (cycle_time - last_stats_time)},
        {"process_ms", channel.process_ms.load(acquire)},
        {"objects", channel.objects.load(acquire)},
        {"result_age", result_age},
        {"rendered", channel.rendered.load(acquire)},
        {"render_ms", channel.render_ms.load(acquire)},
        {"render_replaced", channel.render_replaced.load(acquire)},
        {"encoded", encoder.encoded},
        {"dropped", encoder.dropped},
        {"mux_errors", channel.output.mux_errors()},
        {"submit_errors", channel.output.submit_errors()},
        {"lr", channel.lr.load(acquire)},
        {"rl", channel.rl.load(acquire)},
    });
    previous_inferred[i] = channel.inferred.load(acquire);
  }
  const auto overview_stats = overview.output().encoder_stats();
  return {{"event", "stats"},
          {"elapsed", cycle_time - start_time},
          {"channels", entries},
          {"overview_encoded", overview_stats.encoded},
          {"overview_dropped", overview_stats.dropped},
          {"overview_mux_errors", overview.output().mux_errors()}};
}

bool run_application(int argc, char** argv) {
  const Duration duration = parse_duration(argc, argv);

  // Declared before the error-handling scope so that shutdown reaches them whatever failed.
  std::vector<std::unique_ptr<Channel>> channels;
  Overview overview;

  try {
    require(argc >= 2, "Usage: trelvo config.json [duration_seconds]");
    require(duration.error.empty(), duration.error);
    const json config = read_config(argv[1]);
    const double output_fps = config.value("output_fps", 30.0);
    require(valid_fps(output_fps), "Invalid output_fps: must be a finite number above 0.0005");

    require(qzvsdk::common::InitializeSystem(system_options()), "SDK init");
    require(qzcl_Dev_Init(0) == 0, "QZCL init");

    for (const json& entry : channel_entries(config)) {
      const auto index = static_cast<int32_t>(channels.size());
      auto channel = std::make_unique<Channel>(entry, index, output_fps);
      channel->init();
      overview.draw_labels(channel->config, index);
      channels.push_back(std::move(channel));
    }
    overview.upload_background();
    overview.open(required_string(config, "overview"), output_fps);
    for (auto& channel : channels) channel->start();

    const double start_time = seconds();
    int64_t next_deadline = now_ns();
    double last_stats_time = start_time;
    std::vector<uint64_t> previous_inferred(channels.size(), 0);
    const int64_t period_ns =
        static_cast<int64_t>(static_cast<int32_t>(1000000.0 / output_fps)) * 1000;

    for (uint64_t frame_index = 0;; ++frame_index) {
      if (!running.load(std::memory_order_acquire)) break;
      if (duration.seconds != 0 && !(seconds() - start_time < duration.seconds)) break;

      const double cycle_time = seconds();
      ImagePtr frame = overview.compose(channels, start_time, cycle_time);
      if (frame) overview.submit(frame, frame_index);

      if (cycle_time - last_stats_time >= 10.0) {
        log(stats_event(channels, previous_inferred, overview, start_time, last_stats_time,
                        cycle_time));
        last_stats_time = cycle_time;
      }

      next_deadline += period_ns;
      if (next_deadline < now_ns() - 100000000) next_deadline = now_ns();
      sleep_until(next_deadline);
    }
  } catch (const std::exception& e) {
    log({{"event", "fatal"}, {"error", e.what()}});
    errors.fetch_add(1);
  } catch (...) {
    // Nothing in the program throws anything else; a foreign exception still ends the run in
    // order instead of terminating the process.
    log({{"event", "fatal"}, {"error", "Unknown error"}});
    errors.fetch_add(1);
  }

  running.store(false, std::memory_order_release);
  for (auto& channel : channels) channel->stop();
  overview.close_output();
  channels.clear();
  overview.release_images();
  qzcl_Dev_Exit(0);
  log({{"event", "exit"}, {"errors", errors.load()}});
  return errors.load() != 0;
}

}  // namespace trelvo
