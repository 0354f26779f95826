#include "picture_inference.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "depth_decoder.h"
#include "labels.h"
#include "qzcl_manager.h"

namespace trelvo {
namespace {

constexpr int32_t kHostToCard = 1;
constexpr int kDevice = 0;

// Numbers of the line: pixels to a hundredth, scores to four places, enough for any
// comparison and short to read. Dividing by the power of ten gives the double nearest the
// decimal, which prints as that decimal.
double rounded(double v, double scale) { return std::round(v * scale) / scale; }

void write_image(const std::string& path, const cv::Mat& image) {
  bool written = false;
  try {
    written = cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    written = false;
  }
  if (!written) throw std::runtime_error("cannot write " + path);
}

std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

PictureInference::PictureInference(const std::string& model_path, InferenceOptions options)
    : options_(std::move(options)) {
  model_.init(model_path, options_.kind);
  // Both kinds take the same input; only the outputs tell them apart. Checked here, the other
  // kind's model is one clear refusal instead of a layout error on every picture.
  const size_t outputs = model_.runner.output_tensors.size();
  if (options_.kind == "seg" && outputs != 10)
    throw std::runtime_error(model_path + " is not a seg model: it has " +
                             plural(outputs, "output", "outputs") +
                             ", a seg model has 10 (three heads of boxes, classes and mask "
                             "coefficients, then the mask prototypes)");
  if (options_.kind == "depth" && outputs != 1)
    throw std::runtime_error(model_path + " is not a depth model: it has " +
                             plural(outputs, "output", "outputs") +
                             ", a depth model has one (the depth map)");
  device_frame_ = nv12(PictureFrames::kFrameWidth, PictureFrames::kFrameHeight);
}

nlohmann::json PictureInference::analyse(const PictureFrame& frame, const std::string& image,
                                         const std::string& base) {
  // The frame goes to the card as the decoder leaves it there: both planes, packed rows.
  constexpr uint64_t kLuma =
      static_cast<uint64_t>(PictureFrames::kFrameWidth) * PictureFrames::kFrameHeight;
  if (frame.nv12.size() != kLuma * 3 / 2 || frame.width <= 0 || frame.height <= 0 ||
      device_frame_->stride(0) != PictureFrames::kFrameWidth ||
      device_frame_->stride(1) != PictureFrames::kFrameWidth)
    throw std::runtime_error("frame geometry");
  const auto card = [&](size_t plane) {
    return reinterpret_cast<void*>(device_frame_->physical_address(plane));
  };
  if (qzcl_Memcpy(card(0), frame.nv12.data(), kLuma, kHostToCard, kDevice) != 0 ||
      qzcl_Memcpy(card(1), frame.nv12.data() + kLuma, kLuma / 2, kHostToCard, kDevice) != 0)
    throw std::runtime_error("frame upload to the card failed");

  model_.run(*device_frame_);
  nlohmann::json line = options_.kind == "seg" ? segmentation(frame, unique_base(base))
                                               : depth(frame, unique_base(base));
  line["image"] = image;
  return line;
}

nlohmann::json PictureInference::segmentation(const PictureFrame& frame, const std::string& base) {
  cv::Mat colours;
  std::vector<cv::Mat> instances;
  const std::vector<qzpipeline::ai::Detection> detections =
      model_.segmentation(colours, &instances);

  // The decoder's boxes are in frame pixels and its masks cover the frame's footprint in the
  // model input; the frame is the picture stretched to 1920x1080, so both stretch back.
  const double sx = static_cast<double>(frame.width) / PictureFrames::kFrameWidth;
  const double sy = static_cast<double>(frame.height) / PictureFrames::kFrameHeight;
  const auto x_of = [&](float x) {
    return rounded(std::clamp(x * sx, 0.0, 1.0 * frame.width), 100.0);
  };
  const auto y_of = [&](float y) {
    return rounded(std::clamp(y * sy, 0.0, 1.0 * frame.height), 100.0);
  };
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < detections.size(); ++i) {
    const qzpipeline::ai::Detection& d = detections[i];
    // Bilinear on 0/255 and a cut at half: the edge where the decoder's own upsampled mask
    // crosses its threshold, drawn at the picture's resolution.
    cv::Mat mask;
    cv::resize(instances[i], mask, cv::Size(frame.width, frame.height), 0, 0, cv::INTER_LINEAR);
    cv::threshold(mask, mask, 127, 255, cv::THRESH_BINARY);
    nlohmann::json entry = {{"class_id", d.class_id},
                            {"label", cname(d.class_id, options_.kind)},
                            {"score", rounded(d.score, 10000.0)},
                            {"box", {x_of(d.x1), y_of(d.y1), x_of(d.x2), y_of(d.y2)}},
                            {"mask_pixels", cv::countNonZero(mask)}};
    if (!options_.dump_dir.empty()) {
      const std::string path =
          options_.dump_dir + "/" + base + "-mask" + std::to_string(i) + ".png";
      write_image(path, mask);
      entry["mask"] = path;
    }
    list.push_back(std::move(entry));
  }
  return {{"detections", std::move(list)}};
}

nlohmann::json PictureInference::depth(const PictureFrame& frame, const std::string& base) {
  const cv::Mat colours = model_.depth();
  // The channel stretches the map over the whole frame; here over the whole picture.
  cv::Mat shown;
  cv::resize(colours, shown, cv::Size(frame.width, frame.height), 0, 0, cv::INTER_LINEAR);
  nlohmann::json line;
  line["output"] = options_.out_dir + "/" + base + "-depth.png";
  write_image(line["output"], shown);
  if (!options_.dump_dir.empty()) {
    // The model's own values over the region the decoder colours, before it inverts them: the
    // decoder has just checked the layout, [1, 1, h, w] floats.
    const qz_runner_tensor_t& t = model_.runner.output_tensors[0];
    const int h = static_cast<int>(t.shape[2]), w = static_cast<int>(t.shape[3]);
    const cv::Mat map(h, w, CV_32F, t.host_addr);
    const std::string path = options_.dump_dir + "/" + base + "-depth.tiff";
    write_image(path, map(depth_footprint(w, h, model_.placement)).clone());
    line["depth_raw"] = path;
  }
  return line;
}

std::string PictureInference::unique_base(const std::string& base) {
  std::string name = base;
  for (int n = 2; !used_.insert(name).second; ++n) name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace trelvo
