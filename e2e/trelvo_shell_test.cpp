// End-to-end tests of the application shell: the real trelvo binary on the software card,
// driven through its command line, configuration, signals and QZSOFT_FAULTS.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support/process.h"
#include "test_support/scenes.h"
#include "test_support/video_probe.h"

namespace trelvo::testing {
namespace {

using nlohmann::json;

// trelvo with exactly these arguments (none, too many, a bad duration), without injected
// faults and with the logger as the environment sets it.
ProcessResult run_with_args(const std::vector<std::string>& args, ProcessOptions options = {}) {
  std::vector<std::string> argv{trelvo_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.unset.push_back("QZSOFT_FAULTS");
  return run_process(argv, options);
}

std::string config_file(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/config.json";
  write_file(path, text);
  return path;
}

TEST(TrelvoShell, NoArgumentPrintsUsageThenExit) {
  const ProcessResult r = run_with_args({});
  EXPECT_EQ(r.out,
            "{\"error\":\"Usage: trelvo config.json [duration_seconds]\",\"event\":\"fatal\"}\n"
            "{\"errors\":1,\"event\":\"exit\"}\n");
  EXPECT_EQ(r.status, 1);
}

struct FatalCase {
  const char* name;
  std::optional<std::string> config;  // absent: the path does not exist
  std::string error;                  // empty: the JSON library's message for parsing `config`
  const char* duration = nullptr;
};

std::string parse_error_of(const std::string& path) {
  try {
    std::ifstream stream(path);
    const json document = json::parse(stream);
    (void)document;
  } catch (const json::exception& e) {
    return e.what();
  }
  return "no error";
}

// A missing, unreadable or empty file gets the library's empty-input error, in the wording of its
// later versions whatever the installed one says.
const std::string kEmptyInput =
    "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an "
    "empty input; check that your input string or stream contains the expected JSON";
const std::string kFpsRange = "Invalid output_fps: must be a number from 0.0005 to 1000";

// A channel whose "name" nests 100,000 arrays: copying or freeing it recursively would overflow
// the stack.
std::string deeply_nested() {
  return "{\"overview\": \"x.mp4\", \"channels\": [{\"name\": " + std::string(100000, '[') +
         std::string(100000, ']') + "}]}";
}

TEST(TrelvoShell, ConfigurationErrorsEndStartUpWithTheLibraryMessage) {
  const FatalCase cases[] = {
      {"missing file", std::nullopt, kEmptyInput},
      {"empty file", "", kEmptyInput},
      // Other parse errors carry the library's own text, whatever its version words them.
      {"invalid json", "{\"overview\": }", ""},
      {"comment", "// demo\n{}", ""},
      {"trailing comma", "{\"overview\": \"x.mp4\",}", ""},
      {"deep nesting", deeply_nested(), "Configuration nested too deeply (more than 128 levels)"},
      {"empty object", "{}", "[json.exception.type_error.302] type must be string, but is null"},
      {"fps as string", "{\"output_fps\": \"30\", \"overview\": \"x.mp4\"}",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"fps null", "{\"output_fps\": null}",
       "[json.exception.type_error.302] type must be number, but is null"},
      {"document is an array", "[1]",
       "[json.exception.type_error.306] cannot use value() with array"},
      {"overview not a string", "{\"overview\": 5}",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"channel entry is a number", "{\"channels\": 5, \"overview\": \"x.mp4\"}",
       "[json.exception.type_error.306] cannot use value() with number"},
      {"channel without kind", "{\"channels\": [{}], \"overview\": \"x.mp4\"}",
       "[json.exception.type_error.302] type must be string, but is null"},
      {"fps zero", "{\"output_fps\": 0, \"overview\": \"x.mp4\"}", kFpsRange},
      {"fps negative", "{\"output_fps\": -30, \"overview\": \"x.mp4\"}", kFpsRange},
      {"fps too small", "{\"output_fps\": 0.00049, \"overview\": \"x.mp4\"}", kFpsRange},
      {"fps too large", "{\"output_fps\": 1000.5, \"overview\": \"x.mp4\"}", kFpsRange},
      {"fps huge", "{\"output_fps\": 1e300, \"overview\": \"x.mp4\"}", kFpsRange},
      {"source_fps too large", "{\"channels\": [{\"source_fps\": 1e30}], \"overview\": \"x.mp4\"}",
       "Invalid source_fps: must be a number from 0.0005 to 1000"},
      {"duration not a number", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (not a number): soon", "soon"},
      {"duration overflows", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (out of range): 1e400", "1e400"},
      {"duration underflows", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (out of range): 1e-400", "1e-400"},
      {"duration subnormal", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (out of range): 4e-320s", "4e-320s"},
      {"duration nan", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (not a finite number): nan", "nan"},
      {"duration infinite", "{\"overview\": \"x.mp4\"}",
       "Invalid duration_seconds (not a finite number): -inf", "-inf"},
  };
  const std::string dir = temp_dir("shell-fatal");
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.config ? config_file(dir, *c.config) : dir + "/does-not-exist.json";
    std::vector<std::string> args{path};
    if (c.duration) args.push_back(c.duration);
    const ProcessResult r = run_with_args(args);
    const auto events = r.events();
    ASSERT_EQ(events.size(), 2u) << r.out << r.err;
    const std::string error = c.error.empty() ? parse_error_of(path) : c.error;
    EXPECT_EQ(events[0], (json{{"event", "fatal"}, {"error", error}}));
    EXPECT_EQ(events[1], (json{{"event", "exit"}, {"errors", 1}}));
    EXPECT_EQ(r.status, 1);
  }
  // A directory opens but cannot be read: it is as empty as a missing file.
  const auto events = run_with_args({dir}).events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"event", "fatal"}, {"error", kEmptyInput}}));
}

TEST(TrelvoShell, NegativeDurationRunsNoCycle) {
  const std::string dir = temp_dir("shell-negative");
  const std::string path =
      config_file(dir, json{{"overview", dir + "/overview.mp4"}, {"output_fps", 25}}.dump());
  const ProcessResult r = run_with_args({path, "-1"});
  EXPECT_EQ(r.events(), std::vector<json>{(json{{"event", "exit"}, {"errors", 0}})});
  EXPECT_EQ(r.status, 0);
}

TEST(TrelvoShell, ZeroChannelRunWritesStatsAndTheOverviewVideo) {
  TRELVO_SKIP_WITHOUT_REAL_TIME();
  const std::string dir = temp_dir("shell-run");
  const std::string overview = dir + "/overview.mp4";
  const std::string path = config_file(
      dir, json{{"overview", overview}, {"output_fps", 25}, {"channels", json::array()}}.dump());
  const ProcessResult r = run_with_args({path, "12s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto events = r.events();
  ASSERT_EQ(events.size(), 2u) << r.out;
  const json& stats = events[0];
  // Member order is the sorted order of the keys.
  EXPECT_NE(("\n" + r.out).find("\n{\"channels\":[],\"elapsed\":"), std::string::npos) << r.out;
  EXPECT_EQ(stats["event"], "stats");
  EXPECT_TRUE(stats["elapsed"].is_number_float());
  EXPECT_GE(stats["elapsed"].get<double>(), 10.0);
  EXPECT_LT(stats["elapsed"].get<double>(), 10.5);
  EXPECT_GT(stats["overview_encoded"].get<uint64_t>(), 200u);
  EXPECT_EQ(stats["overview_dropped"], 0);
  EXPECT_EQ(stats["overview_mux_errors"], 0);
  EXPECT_EQ(events[1], (json{{"event", "exit"}, {"errors", 0}}));

  const VideoInfo video = probe_video(overview, {0});
  ASSERT_TRUE(video.ok);
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, 1920);
  EXPECT_EQ(video.height, 1080);
  EXPECT_NEAR(video.fps, 25.0, 0.01);
  EXPECT_NEAR(static_cast<double>(video.frames), 12 * 25, 3);
  ASSERT_EQ(video.samples.size(), 1u);
  // The plain background: (15, 21, 29) in blue, green, red, within the codec's rounding.
  const cv::Scalar mean = cv::mean(video.samples[0]);
  EXPECT_NEAR(mean[0], 15, 3);
  EXPECT_NEAR(mean[1], 21, 3);
  EXPECT_NEAR(mean[2], 29, 3);
}

TEST(TrelvoShell, SignalsEndTheRunInOrder) {
  const std::string dir = temp_dir("shell-signal");
  const std::string path = config_file(dir, json{{"overview", dir + "/overview.ts"}}.dump());
  for (int signal_number : {SIGINT, SIGTERM}) {
    // Long enough for more than ten overview frames after start-up, on an instrumented build too.
    ProcessOptions options;
    options.signal_after = 1.5 * slowdown();
    options.signal_number = signal_number;
    const ProcessResult r = run_with_args({path}, options);
    EXPECT_EQ(r.events(), std::vector<json>{(json{{"event", "exit"}, {"errors", 0}})})
        << signal_number;
    EXPECT_EQ(r.status, 0);
    const VideoInfo video = probe_video(dir + "/overview.ts");
    EXPECT_TRUE(video.ok);
    EXPECT_GT(video.frames, 10);
  }
}

struct FaultCase {
  const char* fault;
  std::string error;  // the "fatal" message
};

TEST(TrelvoShell, InjectedCardFailuresAreFatalWithTheirMessage) {
  const std::string dir = temp_dir("shell-faults");
  const std::string overview = dir + "/overview.mp4";
  const std::string path = config_file(dir, json{{"overview", overview}}.dump());
  const FaultCase cases[] = {
      {"sdk.init", "SDK init"},
      {"engine.init", "QZCL init"},
      {"context.create", "QZCL init"},
      {"muxer.open", "Muxer open failed " + overview},
      {"encoder.open", "VENC open"},
      {"encoder.start", "VENC start"},
      {"image.create", "Device image allocation"},
      {"ivps.resize", "IVPS device resize/copy"},
      {"memory.copy", "Background upload Y"},
      {"memory.copy=once:2", "Background upload UV"},
      {"image.wrap", "VENC wrap"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    ProcessOptions options;
    options.env["QZSOFT_FAULTS"] = c.fault;
    std::vector<std::string> argv{trelvo_binary(), path, "2"};
    const ProcessResult r = run_process(argv, options);
    const auto events = r.events();
    ASSERT_EQ(events.size(), 2u) << r.out << r.err;
    EXPECT_EQ(events[0], (json{{"event", "fatal"}, {"error", c.error}}));
    EXPECT_EQ(events[1], (json{{"event", "exit"}, {"errors", 1}}));
    EXPECT_EQ(r.status, 1);
  }
}

TEST(TrelvoShell, UnknownFaultNameRefusesToStart) {
  const std::string dir = temp_dir("shell-typo");
  const std::string path = config_file(dir, json{{"overview", dir + "/o.mp4"}}.dump());
  ProcessOptions options;
  options.env["QZSOFT_FAULTS"] = "encoder.sumbit";
  const ProcessResult r = run_process({trelvo_binary(), path, "1"}, options);
  EXPECT_EQ(r.out,
            "{\"error\":\"SDK init\",\"event\":\"fatal\"}\n{\"errors\":1,\"event\":\"exit\"}\n");
  EXPECT_NE(r.err.find("encoder.sumbit"), std::string::npos) << r.err;
}

TEST(TrelvoShell, RefusedFramesAndPacketsAreCountedNotFatal) {
  const std::string dir = temp_dir("shell-refused");
  const std::string overview = dir + "/overview.mkv";
  const std::string path =
      config_file(dir, json{{"overview", overview}, {"output_fps", 20}}.dump());
  ProcessOptions options;
  options.env["QZSOFT_FAULTS"] = "encoder.submit=every:2,muxer.write=every:2";
  const ProcessResult r = run_process({trelvo_binary(), path, "10.5"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto events = r.events();
  ASSERT_EQ(events.size(), 2u) << r.out;
  const json& stats = events[0];
  const auto encoded = stats["overview_encoded"].get<uint64_t>();
  const auto dropped = stats["overview_dropped"].get<uint64_t>();
  const auto mux_errors = stats["overview_mux_errors"].get<uint64_t>();
  // Every second frame is refused; of the packets of the others, every second one. (How many
  // frames a loaded machine gets through in 10 s varies; these proportions do not.)
  EXPECT_GT(encoded, 20u);
  EXPECT_NEAR(static_cast<double>(dropped), static_cast<double>(encoded), 1);
  EXPECT_NEAR(static_cast<double>(mux_errors), encoded / 2.0, 2);
  EXPECT_EQ(events[1], (json{{"event", "exit"}, {"errors", 0}}));
  EXPECT_TRUE(probe_video(overview).ok);
}

TEST(TrelvoShell, InvalidUtf8InAMessageStillPrintsValidJson) {
  const std::string dir = temp_dir("shell-utf8");
  const std::string overview = dir + "/bad\xff\xfe/overview.mp4";
  const std::string path = config_file(dir, "{\"overview\": \"" + overview + "\"}");
  const ProcessResult r = run_with_args({path, "1"});
  const auto events = r.events();
  ASSERT_EQ(events.size(), 2u) << r.out;
  // The invalid bytes fail the parse of the configuration itself: still one valid line.
  EXPECT_EQ(events[0]["event"], "fatal");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);

  // A message quoting an argument with stray bytes: they come out as U+FFFD.
  const ProcessResult d = run_with_args({source_path("examples/overview-only.json"), "\xff\xfe"});
  const auto lines = d.events();
  ASSERT_EQ(lines.size(), 2u) << d.out;
  EXPECT_EQ(lines[0]["error"], "Invalid duration_seconds (not a number): \uFFFD\uFFFD");
  EXPECT_EQ(d.status, 1);
}

// However long the frame period, a signal or the end of the duration starts shutdown at once
// (here a tenth of a frame a second: one cycle every ten seconds).
TEST(TrelvoShell, LowFrameRateDoesNotDelayShutdown) {
  const std::string dir = temp_dir("shell-low-fps");
  const std::string path =
      config_file(dir, json{{"overview", dir + "/overview.mp4"}, {"output_fps", 0.1}}.dump());
  struct Case {
    const char* name;
    const char* duration;  // null: stopped by SIGINT after a second
  };
  for (const Case& c : {Case{"signal", nullptr}, Case{"duration", "1"}}) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    if (c.duration == nullptr) options.signal_after = 1;
    std::vector<std::string> args{path};
    if (c.duration) args.push_back(c.duration);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run_with_args(args, options);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.events(), std::vector<json>{(json{{"event", "exit"}, {"errors", 0}})});
    EXPECT_EQ(r.status, 0);
    // The next cycle was nine seconds away.
    EXPECT_LT(took, 6.0);
  }
}

// Numbers of a channel that reach integer or single-precision conversions are checked where they
// are read (with every AI result of a "count" channel): out of range, they end the run with a
// clear error instead of a conversion without a defined result.
TEST(TrelvoShell, ChannelNumbersOutOfRangeAreChannelErrors) {
  const std::string dir = temp_dir("shell-channel-numbers");
  const std::string loop_range =
      "Invalid source_loop_us: must be a number from 0 to 18446744073709551615";
  const struct {
    const char* key;
    json value;
    std::string error;
  } cases[] = {
      {"line_x", 1e30, "Invalid line_x: must be a number from 0 to 1"},
      {"line_x", -0.25, "Invalid line_x: must be a number from 0 to 1"},
      {"line_deadband", 2, "Invalid line_deadband: must be a number from 0 to 1"},
      {"source_loop_us", 1e30, loop_range},
      {"source_loop_us", 1.8446744073709552e19, loop_range},
      {"source_loop_us", -1, loop_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    const json channel{
        {"name", "cam"},
        {"title", "Cam"},
        {"source_name", "Scene"},
        {"kind", "count"},
        {"plugin", std::string(TRELVO_BINARY_DIR) + "/plugins/testing/libqztest_test.so"},
        {"input", small_scene().video},
        {"output", dir + "/cam.mp4"},
        {c.key, c.value}};
    const std::string path = config_file(
        dir, json{{"overview", dir + "/overview.mp4"}, {"output_fps", 10}, {"channels", {channel}}}
                 .dump());
    ProcessOptions options;
    options.env["QZLLM_LOG_LEVEL"] = "warning";
    const ProcessResult r = run_with_args({path, "8"}, options);
    const auto events = r.events();
    ASSERT_EQ(events.size(), 2u) << r.out << r.err;
    EXPECT_EQ(events[0],
              (json{{"event", "channel_error"}, {"channel", "cam"}, {"error", c.error}}));
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace trelvo::testing
