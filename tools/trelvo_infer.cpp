// trelvo_infer: what a card model finds in pictures, through the channel's own code.
//
//   trelvo_infer seg|depth MODEL PICTURE... [--out DIR] [--every N] [--dump DIR]
//
// Every picture (an image file, or every Nth frame of a video) is made a 1920x1080 NV12 frame as
// the card's decoder makes it, run by the channel's model wrapper and decoder, and printed as one
// JSON line on standard output (see kUsage). Everything else the program and its libraries say
// (the model line, logger lines) goes to standard error, so standard output is the results only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "picture_frames.h"
#include "picture_inference.h"
#include "qzcl_manager.h"
#include "qzvsdk/common/system.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const char kUsage[] = R"(Usage: trelvo_infer seg|depth MODEL PICTURE... [options]

Runs a card model on pictures the way a channel does and prints one JSON line per picture.
A PICTURE is an image file or a video (anything FFmpeg reads); it is scaled to a 1920x1080 NV12
frame as the card's decoder scales it, and results are mapped back to the picture's own pixels.

  --every N    of a video, take frames 0, N, 2N, ... (default 1: every frame)
  --out DIR    where depth colour images go (default out/infer); made if missing
  --dump DIR   also write each detection's mask (PNG, 0/255, the picture's size) and the
               model's raw depth map over the picture (32-bit float TIFF); made if missing
  -h, --help   show this text

Lines:
  seg    {"image": P, "detections": [{"class_id": C, "label": L, "score": S,
          "box": [x1, y1, x2, y2], "mask_pixels": N, "mask": PNG}]}
  depth  {"image": P, "output": PNG, "depth_raw": TIFF}
P is the picture's path; for a video "PATH#F" and a "frame": F member (F counts from 0).
"mask" and "depth_raw" appear with --dump only.

A picture that cannot be read is reported on standard error and skipped; the exit status is 1
if any picture failed, or at once for a bad command line or model.
)";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "trelvo_infer: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void fail_usage(const std::string& message) {
  std::fprintf(stderr, "trelvo_infer: %s\nTry 'trelvo_infer --help'.\n", message.c_str());
  std::exit(1);
}

struct Arguments {
  std::string kind;
  std::string model;
  std::vector<std::string> pictures;
  std::string out_dir = "out/infer";
  std::string dump_dir;
  long every = 1;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--out" || arg == "--dump" || arg == "--every") {
      if (i + 1 >= argc) fail_usage("missing value after " + arg);
      const std::string value = argv[++i];
      if (arg == "--out") a.out_dir = value;
      if (arg == "--dump") a.dump_dir = value;
      if (arg == "--every") {
        char* end = nullptr;
        errno = 0;
        a.every = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || a.every < 1 || a.every > 1000000000L)
          fail_usage("--every needs a whole number from 1, not '" + value + "'");
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') fail_usage("unknown option " + arg);
    positional.push_back(arg);
  }
  if (positional.empty()) fail_usage("which kind of model: seg or depth?");
  a.kind = positional[0];
  if (a.kind != "seg" && a.kind != "depth")
    fail_usage("unknown model kind '" + a.kind + "': seg or depth");
  if (positional.size() < 2) fail_usage("no model given");
  if (positional.size() < 3) fail_usage("no picture given");
  a.model = positional[1];
  a.pictures.assign(positional.begin() + 2, positional.end());
  return a;
}

void make_directory(const std::string& dir, const char* what) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || !std::filesystem::is_directory(dir))
    fail("cannot make the " + std::string(what) + " directory " + dir +
         (error ? ": " + error.message() : ""));
}

// Standard output for the result lines only: it is kept aside, and descriptor 1 becomes standard
// error for everything else that writes there.
FILE* results_stream() {
  std::fflush(stdout);
  const int results = dup(STDOUT_FILENO);
  FILE* stream = results >= 0 ? fdopen(results, "w") : nullptr;
  if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    fail("cannot set up standard output");
  return stream;
}

// The file names of a picture's outputs: its name without directory and extension, and for a
// video the frame number.
std::string base_name(const std::string& picture, bool still, int64_t frame) {
  std::string stem = std::filesystem::path(picture).stem().string();
  if (stem.empty()) stem = "picture";
  return still ? stem : stem + "-" + std::to_string(frame);
}

// Runs every taken frame of one picture; false when the picture or one of its frames failed.
bool run_picture(trelvo::PictureInference& inference, const std::string& picture, long every,
                 FILE* results) {
  std::unique_ptr<trelvo::PictureFrames> frames;
  try {
    frames = std::make_unique<trelvo::PictureFrames>(picture);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trelvo_infer: %s: %s\n", picture.c_str(), e.what());
    return false;
  }
  bool ok = true;
  int64_t seen = 0;
  trelvo::PictureFrame frame;
  while (frames->next(frame, seen % every == 0)) {
    if (seen++ % every != 0) continue;
    const std::string image =
        frames->still() ? picture : picture + "#" + std::to_string(frame.index);
    try {
      nlohmann::json line =
          inference.analyse(frame, image, base_name(picture, frames->still(), frame.index));
      if (!frames->still()) line["frame"] = frame.index;
      const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::fprintf(results, "%s\n", text.c_str());
      std::fflush(results);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvo_infer: %s: %s\n", image.c_str(), e.what());
      ok = false;
    }
  }
  if (seen == 0) {
    std::fprintf(stderr, "trelvo_infer: %s: no picture in it could be decoded\n", picture.c_str());
    return false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parse(argc, argv);
  FILE* results = results_stream();
  // FFmpeg's own complaints about a bad file would come before our line saying which file.
  av_log_set_level(AV_LOG_QUIET);
  // As the application runs its models: the engine's sums then come out as in a channel.
  cv::setNumThreads(1);
  if (args.kind == "depth") make_directory(args.out_dir, "output");
  if (!args.dump_dir.empty()) make_directory(args.dump_dir, "dump");

  if (!qzvsdk::common::InitializeSystem(qzvsdk::common::SystemOptions{}))
    fail("the card's video system did not start");
  bool ok = qzcl_Dev_Init(0) == 0;
  if (!ok) std::fprintf(stderr, "trelvo_infer: the card's engine did not start\n");
  if (ok) {
    std::unique_ptr<trelvo::PictureInference> inference;
    try {
      inference = std::make_unique<trelvo::PictureInference>(
          args.model, trelvo::InferenceOptions{args.kind, args.out_dir, args.dump_dir});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trelvo_infer: %s\n", e.what());
      ok = false;
    }
    if (inference != nullptr)
      for (const std::string& picture : args.pictures)
        ok = run_picture(*inference, picture, args.every, results) && ok;
    // The model leaves the card before the card stops.
    inference.reset();
    qzcl_Dev_Exit(0);
  }
  qzvsdk::common::ShutdownSystem();
  if (std::fclose(results) != 0) ok = false;
  return ok ? 0 : 1;
}
