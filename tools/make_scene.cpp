// make_scene: writes a synthetic traffic scene as an H.264 video plus its ground truth (JSON).
// Entry point and command line only; planning, drawing and encoding live in scene_model,
// scene_painter and h264_writer.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "h264_writer.h"
#include "scene_model.h"
#include "scene_painter.h"

namespace {

// The defaults quoted here are plain text, while the values in force come from the settings
// structs and from main, so both must change together. In this raw string a closing parenthesis
// directly followed by a double quote would end the text early.
const char kUsage[] = R"(Usage: make_scene --out FILE [options]

Writes a synthetic traffic scene (a four-lane road seen from the side, vehicles crossing it in
both directions, pedestrians crossing it vertically) as an H.264 video, plus a JSON file with
the ground truth. The same options and seed always give the same scene.

Options:
  --out FILE         video to write; the container follows the extension (.mp4, .mkv, ...)
  --truth FILE       ground truth to write (default: FILE with the extension .json)
  --small            quick test clip: 640x360, 6 s (explicit --width/--height/--seconds win)
  --width N          frame width in pixels, even (default 1920)
  --height N         frame height in pixels, even (default 1080)
  --fps X            frames per second (default 30)
  --seconds X        clip length in seconds (default 20)
  --seed N           random seed (default 7)
  --line-x F         counting line as a fraction of the width, 0 < F < 1 (default 0.55)
  --vehicles N       vehicles to place (default 0.8 per second of clip)
  --pedestrians N    pedestrians to place (default one per 5 s of clip)
  --empty X          seconds of empty road at the start and at the end (default 1)
  --crf N            x264 quality, 0-51, lower is better (default 20)
  --preset NAME      x264 preset (default veryfast)
  -h, --help         show this text

Every object enters the frame after the first --empty seconds and has left it again before the
last --empty seconds, so a clip played in a loop shows each pass whole and the road is empty at
the loop point. Objects that cannot be fitted without crowding (vehicles keep their distance in
a lane, nothing comes close to a pedestrian) are left out, so a scene may hold fewer objects
than asked for; the truth lists those that were placed.

Ground truth (JSON object):
  width, height, fps, seconds, frames, seed, line_x, line_px, empty_seconds
  counted_classes      [1, 2, 3, 5, 7]: the vehicle classes that count as crossings
  expected_crossings   {"lr": N, "rl": N}: vehicles whose box centre crosses the line, by direction
  crossings            those vehicles in time order: {id, class, direction, time, frame}
  objects              every object: {id, class (COCO id: 0 person, 1 bicycle, 2 car,
                       3 motorcycle, 5 bus, 7 truck), class_name, direction ("left_to_right",
                       "right_to_left", or "top_to_bottom"/"bottom_to_top" for pedestrians),
                       lane (0-3 from the top, -1 for pedestrians), width, height,
                       motion {t0, x0, y0, vx, vy}, visible {from, to}, crossing}
  The box of an object at time t (seconds; frame k is shown at t = k / fps) is
    x1 = x0 + vx (t - t0), y1 = y0 + vy (t - t0), x2 = x1 + width, y2 = y1 + height.
  crossing is {time, frame}: the time the box centre reaches x = line_px, and the first frame
  whose centre is on or past it; null for objects that do not cross (pedestrians).
)";

// Exits with status 2, which keeps command-line mistakes apart from run-time failures, which
// return 1. Being noreturn, it lets the parsers below end without a return value.
[[noreturn]] void fail_usage(const std::string& message) {
  std::fprintf(stderr, "make_scene: %s\nTry 'make_scene --help'.\n", message.c_str());
  std::exit(2);
}

// std::stol stops at the first character it cannot use, so the count of consumed characters is
// compared with the length: "12px" uses 2 of 4 and is refused. Empty or overflowing text throws,
// and both routes end in the same message.
long parse_int(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    const long value = std::stol(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  fail_usage(option + " needs an integer, not '" + text + "'");
}

// The limit of one billion either way fits a 32-bit int, so the cast loses nothing. Tighter
// limits, such as the one for --crf, are left to the caller.
int parse_int32(const std::string& option, const std::string& text) {
  const long value = parse_int(option, text);
  if (value < -1000000000L || value > 1000000000L) fail_usage(option + " is out of range");
  return static_cast<int>(value);
}

// Follows the whole-text rule of parse_int with the grammar of std::stod: "0.55" and "1e3" pass,
// "30fps" does not. The range of the value is not checked here.
double parse_number(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  fail_usage(option + " needs a number, not '" + text + "'");
}

std::string default_truth_path(const std::string& video) {
  const size_t slash = video.find_last_of('/');
  const size_t dot = video.find_last_of('.');
  // A dot counts as the start of an extension only after the last slash. "out/a.mp4" gives
  // "out/a.json", while "clips.v1/scene" has its dot in the directory name and becomes
  // "clips.v1/scene.json".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return video.substr(0, dot) + ".json";
  return video + ".json";
}

}  // namespace

int main(int argc, char** argv) {
  scene::SceneSettings settings;
  scene::EncodeSettings encode;
  std::string out;
  std::string truth;
  bool small = false;
  // These flags record which values were given explicitly, so that --small can leave them alone
  // wherever it stands on the command line.
  bool width_set = false;
  bool height_set = false;
  bool seconds_set = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options without a value must be handled before the check below, which would otherwise demand
    // one or swallow the next option.
    if (arg == "--small") {
      small = true;
      continue;
    }
    if (i + 1 >= argc) fail_usage("missing value after " + arg);
    // The next argument is taken as the value even if it starts with a dash, so "--seed -5"
    // reaches the range check and gets its specific message.
    const std::string value = argv[++i];
    if (arg == "--out") {
      out = value;
    } else if (arg == "--truth") {
      truth = value;
    } else if (arg == "--width") {
      settings.width = parse_int32(arg, value);
      width_set = true;
    } else if (arg == "--height") {
      settings.height = parse_int32(arg, value);
      height_set = true;
    } else if (arg == "--fps") {
      settings.fps = parse_number(arg, value);
    } else if (arg == "--seconds") {
      settings.seconds = parse_number(arg, value);
      seconds_set = true;
    } else if (arg == "--seed") {
      const long seed = parse_int(arg, value);
      // Checked before the cast, which would wrap silently: with a 64-bit long, 4294967296 would
      // turn into seed 0.
      if (seed < 0 || seed > 0xffffffffL) fail_usage("--seed must be from 0 to 4294967295");
      settings.seed = static_cast<uint32_t>(seed);
    } else if (arg == "--line-x") {
      settings.line_x = parse_number(arg, value);
    } else if (arg == "--vehicles") {
      settings.vehicles = parse_int32(arg, value);
      if (settings.vehicles < 0) fail_usage("--vehicles must not be negative");
    } else if (arg == "--pedestrians") {
      settings.pedestrians = parse_int32(arg, value);
      if (settings.pedestrians < 0) fail_usage("--pedestrians must not be negative");
    } else if (arg == "--empty") {
      settings.empty_seconds = parse_number(arg, value);
    } else if (arg == "--crf") {
      encode.crf = parse_int32(arg, value);
      if (encode.crf < 0 || encode.crf > 51) fail_usage("--crf must be from 0 to 51");
    } else if (arg == "--preset") {
      encode.preset = value;
    } else {
      fail_usage("unknown option " + arg);
    }
  }
  if (out.empty()) fail_usage("--out is required");
  // Applied after the loop so that order does not matter: "--small --width 800" and "--width 800
  // --small" both give 800x360 for 6 seconds.
  if (small) {
    if (!width_set) settings.width = 640;
    if (!height_set) settings.height = 360;
    if (!seconds_set) settings.seconds = 6.0;
  }
  if (truth.empty()) truth = default_truth_path(out);
  // The truth is written after the video and would overwrite it. This also catches "--out
  // scene.json" without --truth, because the derived path is then the same name.
  if (truth == out) fail_usage("--truth must differ from --out");

  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise for a generator
  try {
    // Planning comes before the writer is opened, so an exception from it leaves no output file
    // behind.
    const scene::SceneModel model = scene::SceneModel::plan(settings);
    const scene::ScenePainter painter(model);
    {
      // The inner scope closes the video before the truth is written, and an encoding error skips
      // the truth altogether.
      scene::H264Writer writer(out, settings.width, settings.height, settings.fps, encode);
      cv::Mat frame;
      // The writer stamps frames by the order of the calls, so every k must be written once and in
      // sequence. Only then is frame k shown at k / fps, the time the truth's motion formula
      // assumes.
      for (int k = 0; k < model.frame_count(); ++k) {
        painter.render(k, frame);
        writer.write(frame);
      }
      // Called explicitly because the destructor swallows errors; a failure to drain the encoder
      // or write the trailer must reach the handlers below.
      writer.finish();
    }
    const nlohmann::json doc = model.truth();
    std::ofstream file(truth);
    file << doc.dump(2) << "\n";
    // Closing flushes the buffer, so a full disk may show up only now. The stream keeps its error
    // state, which lets the single test below cover opening, writing and closing.
    file.close();
    if (!file) throw std::runtime_error("cannot write " + truth);

    int vehicles = 0;
    // Adds one for each vehicle. The summary reports the remaining objects as pedestrians, so 10
    // objects with 8 vehicles print 2.
    for (const scene::SceneObject& o : model.objects()) vehicles += scene::is_vehicle(o.kind);
    std::printf(
        "make_scene: %s (%dx%d, %d frames at %g fps) and %s: %d vehicles, %d pedestrians, "
        "crossings lr=%d rl=%d\n",
        out.c_str(), settings.width, settings.height, model.frame_count(), settings.fps,
        truth.c_str(), vehicles, static_cast<int>(model.objects().size()) - vehicles,
        doc["expected_crossings"]["lr"].get<int>(), doc["expected_crossings"]["rl"].get<int>());
  } catch (const std::invalid_argument& e) {
    // This handler must stand before the std::exception one, its base class, or it would never be
    // reached. It reports an invalid_argument from the work above as a usage error with status 2.
    fail_usage(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_scene: %s\n", e.what());
    return 1;
  }
  return 0;
}
