// Motion detector of the qzmotion plugin: background subtraction on a subsampled luma plane,
// blobs to boxes, boxes to classes by shape.
//
// One MotionDetector per plugin instance. It keeps the background model and its work buffers, so
// one thread at a time may call it (the host calls an instance from one channel's AI thread);
// different detectors share nothing and run concurrently.
//
// Per frame:
//   1. Average the luma over scale x scale blocks (the frame's right and bottom remainders that
//      do not fill a block are ignored).
//   2. The first warmup_frames frames only build the background (their running mean) and yield
//      no detections; so does the first frame after a change of frame size.
//   3. A pixel moves when |luma - background| > threshold. The moving mask is closed (fills
//      holes, joins the parts of one object), then opened (removes specks).
//   4. The background follows each frame at learning_rate where nothing moves and at
//      foreground_learning_rate under moving pixels, so that passing objects do not smear into
//      it while something that stops is absorbed eventually.
//   5. Each 8-connected blob of at least min_area frame pixels becomes a box in frame pixels.
//      Class: height > person_aspect * width -> person_class; else box area >= truck_area ->
//      truck_class; else car_class. Score is the constant `score`, track id -1.
//   6. At most max_detections boxes, the largest first.
#ifndef TRELVO_PLUGINS_MOTION_MOTION_DETECTOR_H
#define TRELVO_PLUGINS_MOTION_MOTION_DETECTOR_H

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "blob_finder.h"
#include "qz_plugin.h"

namespace qzmotion {

// Settings, read from the plugin's JSON options under the same names. Areas are in pixels of the
// analysed frame, kernel sizes in pixels of the subsampled plane.
struct MotionOptions {
  int scale = 4;                            // luma subsampling factor, 1 to 16
  double learning_rate = 0.02;              // background update per frame where nothing moves
  double foreground_learning_rate = 0.002;  // background update per frame under motion
  int threshold = 25;                       // luma difference that counts as motion, 0 to 255
  int warmup_frames = 5;                    // frames that only build the background, >= 1
  int close_size = 5;                       // closing kernel (0 or 1: no closing)
  int open_size = 3;                        // opening kernel, after closing (0 or 1: none)
  double min_area = 1500.0;                 // smallest blob kept, frame pixels
  double person_aspect = 1.0;               // height / width above which a blob is a person
  double truck_area = 30000.0;              // box area from which a wide blob is a truck
  int person_class = 0;                     // class id of tall blobs
  int car_class = 2;                        // class id of wide blobs
  int truck_class = 7;                      // class id of wide blobs of at least truck_area
  int max_detections = 64;                  // most boxes returned per frame
  double score = 0.9;                       // score given to every box, (0, 1]
};

// Reads options from JSON text. Null text, "null" and {} give the defaults; members not given
// keep their defaults. Returns false with a reason in *error for text that is not JSON, JSON
// that is neither null nor an object, unknown members, and values of the wrong type or out of
// range.
bool parse_motion_options(const char* text, MotionOptions* options, std::string* error);

class MotionDetector {
 public:
  explicit MotionDetector(const MotionOptions& options) : options_(options) {}

  // Analyses one frame given by its luma plane: `width` x `height` pixels, rows `stride` bytes
  // apart; the plane must stay readable for the duration of the call. Replaces the content of
  // *detections with the boxes found (frame pixels). Requires width and height of at least
  // `scale` and stride >= width.
  void detect(const uint8_t* luma, int width, int height, size_t stride,
              std::vector<plugin_detection_t>* detections);

  const MotionOptions& options() const { return options_; }

 private:
  MotionOptions options_;
  int frames_ = 0;       // frames folded into the background so far
  cv::Size frame_size_;  // size of the frames the background belongs to
  cv::Mat small_;        // subsampled luma of the current frame, CV_8U
  cv::Mat background_;   // background model, CV_32F, same size as small_
  cv::Mat background8_;  // background rounded to CV_8U
  cv::Mat mask_;         // moving pixels, 0 or 255
  cv::Mat still_;        // complement of mask_
  cv::Mat open_kernel_;  // structuring elements, built on first use
  cv::Mat close_kernel_;
  std::vector<uint16_t> column_sums_;  // one row of block sums for the subsampling
  BlobFinder blob_finder_;
  std::vector<Blob> blobs_;  // of the current frame, on the subsampled plane
};

}  // namespace qzmotion

#endif  // TRELVO_PLUGINS_MOTION_MOTION_DETECTOR_H
