// Test support: runs a program as a child process with extra environment variables, captures
// its standard output and standard error, and can signal it. Used by the end-to-end tests.
#pragma once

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
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // set on top of the current environment
  std::vector<std::string> unset;          // removed from the environment
  double timeout_seconds = 120;            // SIGKILL after this long
  double signal_after = -1;                // send `signal_number` after this many seconds
  int signal_number = SIGINT;
  // Send the signal only once this text has appeared on standard output (e.g. after start-up);
  // empty: by time alone.
  std::string signal_when_output_has;
  // The reader of standard output goes away at once (`trelvo ... | head -c 0`): the program's
  // writes there fail, with SIGPIPE (which children always start with at its default).
  bool close_stdout = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of the built trelvo binary and of files of the source tree.
std::string trelvo_binary();
std::string source_path(const std::string& relative);
// A fresh empty directory under the build tree for one test.
std::string temp_dir(const std::string& name);
// Writes `text` to `path`.
void write_file(const std::string& path, const std::string& text);

}  // namespace trelvo::testing
