// People detector of the qzpeople plugin: OpenCV's HOG descriptor with the linear SVM people
// model that is compiled into OpenCV (cv::HOGDescriptor::getDefaultPeopleDetector, trained on
// upright pedestrians of about 96 pixels height in a 64x128 window). Nothing is downloaded.
//
// One PeopleDetector per plugin instance. It owns its descriptor and work buffers, so one thread
// at a time may call it (the host calls an instance from one channel's AI thread); different
// detectors share nothing and run concurrently.
//
// Per frame:
//   1. The luma plane (or, with `colour`, the NV12 frame converted to BGR) is resized to the
//      detection image: height = frame height * scale, width = frame width * scale, or
//      height * source_aspect when the source's aspect ratio is given. A 4:3 camera shown in a
//      16:9 frame has its people stretched sideways by a third; source_aspect undoes that before
//      the detector, whose window has a fixed shape, looks at them.
//   2. HOG multi-scale detection on that image: windows every win_stride pixels, a pyramid of
//      images shrinking by pyramid_scale per level, SVM hits above hit_threshold, hits grouped
//      with group_threshold (a group needs more than group_threshold overlapping hits). The
//      levels are scanned one after the other on the calling thread.
//   3. Score: the SVM weight w of the group (its distance above the decision boundary) mapped
//      to 1 - exp(-w): 0 at the boundary, 0.63 at w = 1, 0.95 at w = 3; monotonic, so min_score
//      is a weight threshold in a 0..1 unit the host's drawing and tracker understand.
//      Groups below min_score are dropped.
//   4. Boxes go back to frame pixels and are shrunk to the person inside the window (the window
//      keeps a margin around the body: 10 % at the sides, 7 % above, 13 % below), clipped to the
//      frame. Class `class_id`, track id -1. At most max_detections, the best score first.
#ifndef TRELVO_PLUGINS_PEOPLE_PEOPLE_DETECTOR_H
#define TRELVO_PLUGINS_PEOPLE_PEOPLE_DETECTOR_H

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "qz_plugin.h"

namespace qzpeople {

// Settings, read from the plugin's JSON options under the same names.
struct PeopleOptions {
  double scale = 0.5;           // detection image height / frame height, (0, 2]
  double source_aspect = 0.0;   // width / height of the source picture; 0: the frame's own
  int win_stride = 8;           // window step in detection-image pixels, multiple of 8
  double pyramid_scale = 1.05;  // size ratio of neighbouring pyramid levels, (1, 2]
  double hit_threshold = 0.0;   // SVM weight a window needs to count as a hit
  int group_threshold = 2;      // hits a group needs beyond one; 0 keeps every hit ungrouped
  double min_score = 0.2;       // smallest score kept, [0, 1)
  bool colour = false;          // detect on colour (BGR) instead of luma
  int class_id = 0;             // class of every box (0: person in the COCO table)
  int max_detections = 64;      // most boxes returned per frame
};

// Reads options from JSON text. Null text, "null" and {} give the defaults; members not given
// keep their defaults. Returns false with a reason in *error for text that is not JSON, JSON
// that is neither null nor an object, unknown members, and values of the wrong type or out of
// range.
bool parse_people_options(const char* text, PeopleOptions* options, std::string* error);

// The NV12 frame handed to detect(): planes and strides as the host describes them.
struct Nv12View {
  const uint8_t* luma;  // width x height bytes, rows luma_stride apart
  const uint8_t* uv;    // interleaved U/V, (width/2) pairs x (height/2) rows; only for colour
  size_t luma_stride;
  size_t uv_stride;
  int width;
  int height;
};

class PeopleDetector {
 public:
  explicit PeopleDetector(const PeopleOptions& options);

  // Size of the detection image for a frame of width x height (both at least 1 pixel).
  cv::Size detection_size(int width, int height) const;

  // Analyses one frame. Replaces the content of *detections with the people found (frame
  // pixels). The planes must stay readable for the call; uv is read only with `colour`.
  // A detection image smaller than the detector's 64x128 window gives no detections.
  void detect(const Nv12View& frame, std::vector<plugin_detection_t>* detections);

  const PeopleOptions& options() const { return options_; }

 private:
  // Scans every pyramid level of image_ and leaves the grouped windows (detection-image
  // pixels, possibly reaching past its edges) and their weights in found_ and weights_.
  void scan_pyramid();

  PeopleOptions options_;
  cv::HOGDescriptor hog_;            // 64x128 window, default people SVM
  cv::Mat image_;                    // detection image, CV_8UC1 or CV_8UC3
  cv::Mat level_buffer_;             // holds image_ shrunk to the level being scanned
  std::vector<cv::Point> hits_;      // that level's hits, in its own pixels
  std::vector<double> hit_weights_;  // and their SVM weights
  std::vector<cv::Rect> found_;      // windows of the current frame, grouped after the scan
  std::vector<double> weights_;      // their SVM weights
};

// Score given to an SVM weight (see step 3 above).
double score_of_weight(double weight);

}  // namespace qzpeople

#endif  // TRELVO_PLUGINS_PEOPLE_PEOPLE_DETECTOR_H
