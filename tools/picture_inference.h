// PictureInference: one card model run on single pictures by the channel's own code, for
// trelvo_infer. A frame (PictureFrames) is copied into a 1920x1080 device image as the decoder
// fills one, placed into the model input and run by TensorModel, and decoded by the channel's
// decoder; the result is mapped from the frame back to the picture's own pixels and becomes the
// picture's JSON line. Depth colour images and, on request, each instance's mask and the raw
// depth map are written as files, whose paths the line gives.
//
// Single-threaded: construct and use it on one thread, which must have started the card
// (video system and engine) and keeps its card context for the object's life. Failures throw
// std::runtime_error; one picture's failure leaves the object usable for the next.
#ifndef TRELVO_TOOLS_PICTURE_INFERENCE_H
#define TRELVO_TOOLS_PICTURE_INFERENCE_H

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "device_image.h"
#include "picture_frames.h"
#include "tensor_model.h"

namespace trelvo {

struct InferenceOptions {
  std::string kind;      // "seg" or "depth"
  std::string out_dir;   // where depth colour images go; must exist
  std::string dump_dir;  // where masks and raw depth maps go; empty: none written; must exist
};

class PictureInference {
 public:
  // Loads `model_path` for the kind and checks that its outputs are that kind's, so that a model
  // of the other kind is refused before any picture. Throws with the model wrapper's messages
  // ("Missing model <path>", ...) or "<path> is not a <kind> model: ...".
  PictureInference(const std::string& model_path, InferenceOptions options);

  // Runs `frame` and returns its line: {"image": image, ...} with "detections" (seg) or "output"
  // (depth) and the dump paths. `base` names the files written for it; a base already used in
  // this run gets a numeric suffix, so two pictures never overwrite each other's files.
  nlohmann::json analyse(const PictureFrame& frame, const std::string& image,
                         const std::string& base);

 private:
  nlohmann::json segmentation(const PictureFrame& frame, const std::string& base);
  nlohmann::json depth(const PictureFrame& frame, const std::string& base);
  std::string unique_base(const std::string& base);

  InferenceOptions options_;
  TensorModel model_;
  ImagePtr device_frame_;       // the decoder's frame, refilled for every picture
  std::set<std::string> used_;  // file bases handed out so far
};

}  // namespace trelvo

#endif  // TRELVO_TOOLS_PICTURE_INFERENCE_H
