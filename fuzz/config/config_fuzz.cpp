// Fuzz target: the configuration file and start-up up to the first card call.
//
// The input is the configuration file. It goes through the application's own entry
// (`run_application`, with the card refusing to start so that the run ends at its first card
// call; only for inputs that start with a duration line, see below) and through every read that building the channels makes before it reaches the
// card, plugin or model: the channel entries, each channel's frame rate, kind, model or plugin
// path and options text, tracking flag, output, input, title and source name, the labels drawn
// on the overview canvas, and the overview destination. Errors of the JSON library, OpenCV and
// the application's own checks are the expected outcome of bad input; anything else (a crash,
// a sanitizer report, an exception of another type) is a finding. Run with -close_fd_mask=3
// (scripts/run-fuzzers.sh): every run prints its event lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "application.h"
#include "channel.h"
#include "config.h"
#include "overview.h"

namespace {

int g_file = -1;     // memory file holding the current input
std::string g_path;  // its path, as the application opens it

void read_like_start_up(const std::string& path) {
  using namespace trelvo;
  const json config = read_config(path);
  const double output_fps = config.value("output_fps", 30.0);
  if (!valid_fps(output_fps)) return;
  // One canvas for every input: labels are only drawn on it, and making a 1920x1080 picture
  // per input would cost more than everything else here.
  static Overview overview;
  int32_t index = 0;
  for (const json& entry : channel_entries(config)) {
    Channel channel(entry, index, output_fps);
    const std::string kind = required_string(channel.config, "kind");
    if (kind == "seg" || kind == "depth") {
      required_string(channel.config, "model");
    } else {
      required_string(channel.config, "plugin");
      raw_value(channel.config, "plugin_options")
          .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (kind != "pcd" && kind != "count") channel.config.value("enable_tracking", false);
    required_string(channel.config, "output");
    required_string(channel.config, "input");
    overview.draw_labels(channel.config, index);  // reads "title" and "source_name"
    ++index;
  }
  required_string(config, "overview");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The card refuses to start: run_application stops at its first card call.
  setenv("QZSOFT_FAULTS", "sdk.init", 1);
  setenv("QZLLM_LOG_LEVEL", "emergency", 1);
  g_file = memfd_create("config.json", 0);
  if (g_file < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  // The entry itself, for inputs whose first line is a duration argument (it starts like a
  // number; the file is then no JSON and ends the run with the parse error). Only for those:
  // a whole run costs far more than the reads below.
  if (size > 0 && std::strchr("0123456789+-. ", data[0]) != nullptr && data[0] != '\0') {
    std::string duration(reinterpret_cast<const char*>(data), size);
    duration = duration.substr(0, std::min(duration.find('\n'), size_t{32}));
    std::string program = "trelvo";
    std::string path = g_path;
    char* argv[] = {program.data(), path.data(), duration.data(), nullptr};
    trelvo::run_application(3, argv);
  }

  try {
    read_like_start_up(g_path);
  } catch (const std::exception&) {
    // JSON, OpenCV and the application's own errors: the run would end with a "fatal" line.
  }
  return 0;
}
