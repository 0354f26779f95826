// Test support: captures what the calling process writes to standard output while it lives
// (the event lines of code under test run in-process).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trelvo::testing {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written since construction (standard output stays redirected).
  std::string text();
  // The JSON event lines written since construction.
  std::vector<nlohmann::json> events();

 private:
  int saved_ = -1;    // the original standard output
  int file_ = -1;     // the temporary file it is redirected to
  std::string path_;  // that file's name
};

}  // namespace trelvo::testing
