// Test support: runs a program as a child process with extra environment variables, captures
// its standard output and standard error, and can signal it. Used by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trelvo::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  // The event lines of standard output, each parsed as JSON (a line that starts like an event
  // but is not JSON fails the parse with the library's exception). Logger lines are skipped.
  std::vector<nlohmann::json> events() const;
  // Those of one kind ("event" member), in order.
  std::vector<nlohmann::json> of_kind(const std::string& kind) const;
  // The last `count` lines of standard output and of standard error, for failure messages.
  std::string last_lines(size_t count = 12) const;
};

// Success when the run printed at least one event line of `kind`; otherwise a failure that
// names the missing line and shows the run's last lines, so that a test reads the line only
// after `ASSERT_TRUE(has_event(r, "stats"))`.
::testing::AssertionResult has_event(const ProcessResult& result, const std::string& kind);

// One signal of a series. Once the previous one is sent (the first: from the start) and
// `output_has` has appeared on standard output and `error_has` on standard error (empty: no
// condition), it is sent `after` seconds later.
struct SignalStep {
  int number = SIGINT;
  double after = 0;
  std::string output_has;
  std::string error_has;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // set on top of the current environment
  std::vector<std::string> unset;          // removed from the environment
  // SIGKILL after this long; an instrumented build (TRELVO_SANITIZER_SLOWDOWN) allows more.
  double timeout_seconds = 120;
  double signal_after = -1;  // send `signal_number` after this many seconds
  int signal_number = SIGINT;
  // Count those seconds from when this text has appeared on standard output (e.g. after
  // start-up); empty: from the start.
  std::string signal_when_output_has;
  // The reader of standard output goes away at once (`trelvo ... | head -c 0`): the program's
  // writes there fail, with SIGPIPE (which children always start with at its default).
  bool close_stdout = false;
  // Further signals, sent in order after the one above (if any).
  std::vector<SignalStep> signals;
};

// Options that end the run with SIGINT as soon as its first "stats" line has appeared, 10 s
// into the main loop on any build: a run of a fixed duration may end before a build slowed
// down by a sanitizer gets there. Any `signal_*` settings of `options` are replaced.
ProcessOptions until_first_stats(ProcessOptions options = {});

// Starts `argv` (its first entry a path) with `actions` on its descriptors and `envp` as its
// environment, SIGPIPE at its default; the result of posix_spawn.
int spawn_child(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
                char* const* envp, pid_t* pid);

// Runs `argv` to its end. A report of a sanitizer in the child's standard error (an
// instrumented build) fails the calling test.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the built trelvo on a configuration for `duration` seconds (no argument when empty),
// with the logger quiet so that standard output holds only event lines unless `options` sets
// QZLLM_LOG_LEVEL, and without injected faults unless `options` sets QZSOFT_FAULTS.
ProcessResult run_trelvo(const std::string& config_path, const std::string& duration,
                         ProcessOptions options = {});

// How many times slower this build runs than a plain one (1, or more under a sanitizer).
double slowdown();

// Whether this build is too slow for checks of real-time throughput (frames decoded, rendered,
// encoded and analysed at the source's pace): ThreadSanitizer's is. Tests whose subject is that
// throughput skip themselves then; everything else they exercise runs under it elsewhere.
bool too_slow_for_real_time();
#define TRELVO_SKIP_WITHOUT_REAL_TIME()                                                    \
  do {                                                                                     \
    if (::trelvo::testing::too_slow_for_real_time())                                       \
      GTEST_SKIP() << "checks real-time throughput, which this instrumented build cannot " \
                      "reach";                                                             \
  } while (0)

// Path of the built trelvo binary and of files of the source tree.
std::string trelvo_binary();
std::string source_path(const std::string& relative);
// A fresh empty directory under the build tree for one test.
std::string temp_dir(const std::string& name);
// Writes `text` to `path`.
void write_file(const std::string& path, const std::string& text);

}  // namespace trelvo::testing
