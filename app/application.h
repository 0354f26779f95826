// The application: start-up, the paced main loop and the fixed shutdown order of one run.
//
// `run_application` runs on the run thread; `running` and `errors` are shared by every thread
// of the process (release stores, acquire loads; errors only grows, by fetch-and-add).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace trelvo {

class Channel;
class Overview;

// The system keeps running while true. Cleared by SIGINT/SIGTERM, by a failing channel thread
// and by shutdown.
extern std::atomic<bool> running;
// Error events printed so far ("fatal", "channel_error", "render_error").
extern std::atomic<int32_t> errors;

// Runs the whole application for the command line; true when an error was counted.
bool run_application(int argc, char** argv);

// Frame rates a run accepts ("output_fps", "source_fps"): the slowest still has a frame period
// that counts in 32-bit microseconds (the main loop's pacing), the fastest is the encoder's limit.
constexpr double kMinFps = 0.0005;
constexpr double kMaxFps = 1000.0;

// True when `fps` lies in [kMinFps, kMaxFps] (so neither infinity nor not-a-number).
bool valid_fps(double fps);

// The "stats" event of the cycle at `cycle_time`. Updates `previous_inferred` (one entry per
// channel) to the channels' current inferred counts.
nlohmann::json stats_event(const std::vector<std::unique_ptr<Channel>>& channels,
                           std::vector<uint64_t>& previous_inferred, Overview& overview,
                           double start_time, double last_stats_time, double cycle_time);

}  // namespace trelvo
