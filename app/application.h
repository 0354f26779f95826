// The application: start-up, the paced main loop and the fixed shutdown order of one run.
//
// `run_application` runs on the run thread; the process-wide `running` and `errors` it ends the
// run with live in run_state.h.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace trelvo {

class Channel;
class Overview;

// Runs the whole application for the command line; true when an error was counted.
bool run_application(int argc, char** argv);

// The "stats" event of the cycle at `cycle_time`. Updates `previous_inferred` (one entry per
// channel) to the channels' current inferred counts.
nlohmann::json stats_event(const std::vector<std::unique_ptr<Channel>>& channels,
                           std::vector<uint64_t>& previous_inferred, Overview& overview,
                           double start_time, double last_stats_time, double cycle_time);

}  // namespace trelvo
