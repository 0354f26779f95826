// TensorModel: the built-in model of a "seg" or "depth" channel. Loads a model file onto the
// card, checks that it takes one NHWC RGB 8-bit image, and per frame lets the card's image
// processor scale the decoded frame straight into the model input, runs the model and copies
// every output to its host mirror. `segmentation` and `depth` decode the outputs of the last
// `run`.
//
// Threads: `init` runs on the thread that builds the channel; everything else on the channel's
// AI thread, one call at a time. Nothing here is locked.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "detection.h"
#include "qz_model_runner_qzcl.h"
#include "qzvsdk/common/image.h"

namespace trelvo {

// Where the frame was placed inside the model input by the last run, and the input's size:
// what the decoders need to map outputs back to frame pixels.
struct InputPlacement {
  int32_t input_width = 0;     // model input width
  int32_t input_height = 0;    // model input height
  float scale = 1.0f;          // frame-to-model scale
  int32_t pad_x = 0;           // left offset of the placed frame, model pixels
  int32_t pad_y = 0;           // top offset of the placed frame
  int32_t resized_width = 0;   // width of the placed frame
  int32_t resized_height = 0;  // height of the placed frame
};

// One decoded cell of a YOLO26 head: its detection (box in model-input pixels, track_id -1)
// and its 32 mask coefficients.
struct SegCandidate {
  qzpipeline::ai::Detection detection;
  std::vector<float> coefficients;
};

class TensorModel {
 public:
  using Candidate = SegCandidate;

  TensorModel() = default;
  ~TensorModel();
  TensorModel(const TensorModel&) = delete;
  TensorModel& operator=(const TensorModel&) = delete;

  // Loads and checks the model at `path` for `kind` ("seg" or "depth") and prints its "model"
  // line. Throws "Missing model <path>", "NPU model init failed <path>", "Model input count",
  // "Model must be NHWC RGB uint8" or "Unexpected input datatype".
  void init(const std::string& path, const std::string& kind);
  // Places `frame` into the model input on the card, executes the model and copies every
  // output to its mirror. Throws "NPU input wrap", "NPU hardware preprocessing",
  // "NPU inference failed" or "NPU D2H failed".
  void run(const qzvsdk::common::QzImage& frame);
  // Detections in frame pixels (at most 30) and, in `mask`, their instance masks in class
  // colours over the placed frame's footprint. Reads the outputs of the last run.
  std::vector<qzpipeline::ai::Detection> segmentation(cv::Mat& mask);
  // Colour-mapped relative depth of the placed frame's footprint (near is bright).
  cv::Mat depth();

  // Geometry of the last run.
  InputPlacement placement() const;

  qz_runner_qzcl runner;             // the model on the card
  bool ready = false;                // the runner holds a loaded model
  std::vector<uint8_t> model_bytes;  // the whole model file, kept for the object's life
  int32_t input_height = 0;
  int32_t input_width = 0;
  std::string kind;  // "seg" or "depth"
  float scale = 1.0f;
  int32_t pad_x = 0;
  int32_t pad_y = 0;
  int32_t resized_width = 0;
  int32_t resized_height = 0;
};

}  // namespace trelvo
