// Host drawing of the on-screen display and the overview labels, with OpenCV.
// Stateless; each function touches only the image it is given.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "detection.h"

namespace trelvo {

// Colour of a track id or class id (they share one palette: an untracked detection of class k
// gets the colour of track k). Blue, green, red, 0.
cv::Scalar color(int64_t id);

// Outlined text: a dark outline, then the colour. `text` is large (thickness 4/2),
// `small_text` small (3/1). (x, y) is the bottom-left of the text.
void text(cv::Mat& image, const std::string& s, int x, int y, double scale,
          const cv::Scalar& colour);
void small_text(cv::Mat& image, const std::string& s, int x, int y, double scale,
                const cv::Scalar& colour);

// small_text of head + tail, for a line whose head changes only in its digits from one call
// to the next while its tail takes few forms (the display's status line): the tail is replayed
// from a cache instead of being drawn anew. The tail must begin with a space.
void small_text_with_tail(cv::Mat& image, const std::string& head, const std::string& tail, int x,
                          int y, double scale, const cv::Scalar& colour);

// Draws one detection (frame pixels of 1920x1080) with its label on the 640x360 display canvas.
void small_box(cv::Mat& canvas, const qzpipeline::ai::Detection& detection,
               const std::string& kind);

}  // namespace trelvo
