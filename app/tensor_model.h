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
#include "input_placement.h"
#include "qz_model_runner_qzcl.h"
#include "qzvsdk/common/image.h"

namespace trelvo {

class TensorModel {
 public:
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
  // colours over the placed frame's footprint. Reads the outputs of the last run. With
  // `instances`, also each detection's own 8-bit mask (decode_yolo26).
  std::vector<qzpipeline::ai::Detection> segmentation(cv::Mat& mask,
                                                      std::vector<cv::Mat>* instances = nullptr);
  // Colour-mapped relative depth of the placed frame's footprint (near is bright).
  cv::Mat depth();

  qz_runner_qzcl runner;             // the model on the card
  bool ready = false;                // the runner holds a loaded model
  std::vector<uint8_t> model_bytes;  // the whole model file, kept for the object's life
  std::string kind;                  // "seg" or "depth"
  // The input's size (from `init`) and where the last `run` placed the frame in it: what the
  // decoders of `segmentation` and `depth` map outputs back with.
  InputPlacement placement;
};

}  // namespace trelvo
