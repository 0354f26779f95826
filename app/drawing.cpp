#include "drawing.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "labels.h"
#include "qz_bytetrack.h"
#include "text_cache.h"

namespace trelvo {

namespace {

void outlined(cv::Mat& image, const std::string& s, int x, int y, double scale,
              const cv::Scalar& colour, int outline, int thickness) {
  TextCache::for_this_thread().draw(image, s, cv::Point(x, y), scale, colour, outline, thickness);
}

// Frame pixel to canvas pixel: a third, truncated toward zero. Coordinates that are not
// finite (a plugin's garbage) land on 0 and are clamped like any other.
int to_canvas(float v) {
  const float third = v / 3.0f;
  if (!std::isfinite(third)) return 0;
  return static_cast<int>(std::clamp(third, -1e6f, 1e6f));
}

}  // namespace

cv::Scalar color(int64_t id) {
  // Widen before adding: a plugin may hand over any 64-bit track id, and id + 1 in signed
  // arithmetic overflows for the largest one.
  const uint32_t c =
      qzpipeline::tracking::ByteTrack::ColorForTrackId(static_cast<uint64_t>(id) + 1);
  return cv::Scalar(c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff, 0);
}

void text(cv::Mat& image, const std::string& s, int x, int y, double scale,
          const cv::Scalar& colour) {
  outlined(image, s, x, y, scale, colour, 4, 2);
}

void small_text(cv::Mat& image, const std::string& s, int x, int y, double scale,
                const cv::Scalar& colour) {
  outlined(image, s, x, y, scale, colour, 3, 1);
}

void small_text_with_tail(cv::Mat& image, const std::string& head, const std::string& tail, int x,
                          int y, double scale, const cv::Scalar& colour) {
  TextCache::for_this_thread().draw_with_tail(image, head, tail, cv::Point(x, y), scale, colour, 3,
                                              1);
}

void small_box(cv::Mat& canvas, const qzpipeline::ai::Detection& d, const std::string& kind) {
  const int left = std::max(std::min(to_canvas(d.x1), 639), 0);
  const int right = std::max(std::min(to_canvas(d.x2), 639), 0);
  const int top = std::max(std::min(to_canvas(d.y1), 359), 0);
  const int bottom = std::max(std::min(to_canvas(d.y2), 359), 0);
  if (!(left < right && top < bottom)) return;
  const cv::Scalar colour = color(d.track_id >= 0 ? d.track_id : static_cast<int64_t>(d.class_id));
  cv::rectangle(canvas, cv::Point(left, top), cv::Point(right, bottom), colour, 1, cv::LINE_8);
  std::string label = cname(d.class_id, kind);
  if (d.track_id >= 0) label += " #" + std::to_string(d.track_id);
  small_text(canvas, label, left, std::max(top - 3, 12), 0.32, colour);
}

}  // namespace trelvo
