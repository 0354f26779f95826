// End-to-end table of signals: SIGINT and SIGTERM at every stage of a run of the real trelvo
// binary (while a channel is being built, while the channels run, twice in a row, and while
// the run is shutting down). Every row ends in order: no error line, the "exit" line last,
// status 0, and every output written so far playable. The test plugin marks the stages on
// standard error, so each signal lands where the row says.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.h"
#include "test_support/scenes.h"
#include "test_support/video_probe.h"

namespace trelvo::testing {
namespace {

using nlohmann::json;

struct Row {
  const char* name;
  json options;                     // of the test plugin of the second channel
  std::vector<SignalStep> signals;  // sent in order
  bool recorded;                    // the run got far enough for every output to hold frames
};

std::string test_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Signals : public ::testing::TestWithParam<Row> {};

TEST_P(Signals, EndTheRunInOrder) {
  const Row& row = GetParam();
  const std::string dir = temp_dir(std::string("signals-") + row.name);
  const std::string plugin = std::string(TRELVO_BINARY_DIR) + "/plugins/testing/libqztest_test.so";
  json channels = json::array();
  for (const std::string name : {"first", "second"}) {
    channels.push_back({{"name", name},
                        {"title", "Camera " + name},
                        {"source_name", "Generated scene"},
                        {"kind", "vehicle"},
                        {"plugin", plugin},
                        {"plugin_options", name == "first" ? json::object() : row.options},
                        {"input", small_scene().video},
                        {"output", dir + "/" + name + ".mp4"}});
  }
  const std::string config = dir + "/config.json";
  write_file(
      config,
      json{{"overview", dir + "/overview.mp4"}, {"output_fps", 10}, {"channels", channels}}.dump());

  ProcessOptions options;
  options.timeout_seconds = 60;
  options.signals = row.signals;
  const ProcessResult r = run_trelvo(config, "", options);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  std::vector<json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.contains("event")) << "not an event line: " << line;
    events.push_back(event);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "exit"}, {"errors", 0}})) << r.out;
  for (const json& e : events) EXPECT_TRUE(e["event"] == "stats" || e["event"] == "exit") << e;

  for (const char* name : {"first.mp4", "second.mp4", "overview.mp4"}) {
    const std::string path = dir + "/" + name;
    if (!row.recorded && !std::filesystem::exists(path)) continue;
    const VideoInfo video = probe_video(path);
    EXPECT_TRUE(video.ok) << name;
    EXPECT_GT(video.frames, 0) << name;
  }
}

// Stages, as the test plugin of the second channel marks them on standard error.
const char* const kInit = "qztest: init";              // building the second channel
const char* const kFirst = "qztest: first inference";  // every channel running
const char* const kStall = "qztest: stalling";         // an inference that takes 3 s

const json kSlowInit{{"init_seconds", 2}};
const json kAnnounce{{"announce", true}};
// The fourth inference takes 3 s: the shutdown after a signal then waits for it to end.
const json kStalls{{"announce", true}, {"stall_after", 3}, {"stall_seconds", 3}};

const Row kRows[] = {
    // A signal while a channel is being built: start-up completes, no cycle runs.
    {"StartUpSigint", kSlowInit, {{SIGINT, 0.3, "", kInit}}, false},
    {"StartUpSigterm", kSlowInit, {{SIGTERM, 0.3, "", kInit}}, false},
    {"RunningSigint", kAnnounce, {{SIGINT, 1.0, "", kFirst}}, true},
    {"RunningSigterm", kAnnounce, {{SIGTERM, 1.0, "", kFirst}}, true},
    {"TwiceSigint", kAnnounce, {{SIGINT, 1.0, "", kFirst}, {SIGINT, 0, "", ""}}, true},
    {"TwiceSigtermThenSigint", kAnnounce, {{SIGTERM, 1.0, "", kFirst}, {SIGINT, 0, "", ""}}, true},
    // The first signal ends the run while the second channel's inference stalls; the second
    // arrives while shutdown waits for that inference.
    {"ShutdownSigintThenSigterm",
     kStalls,
     {{SIGINT, 0.2, "", kStall}, {SIGTERM, 1.0, "", ""}},
     true},
    {"ShutdownSigtermTwice", kStalls, {{SIGTERM, 0.2, "", kStall}, {SIGTERM, 1.0, "", ""}}, true},
};

INSTANTIATE_TEST_SUITE_P(Table, Signals, ::testing::ValuesIn(kRows), test_name);

}  // namespace
}  // namespace trelvo::testing
