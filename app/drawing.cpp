#include "drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <unordered_map>

#include "labels.h"
#include "qz_bytetrack.h"

namespace trelvo {

namespace {

void draw_outlined(cv::Mat& image, const std::string& s, cv::Point origin, double scale,
                   const cv::Scalar& colour, int outline, int thickness) {
  cv::putText(image, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(12, 12, 12, 0), outline,
              cv::LINE_AA);
  cv::putText(image, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// Outlined texts drawn once into a small patch and replayed. The AI thread draws the same
// titles, legends and track labels result after result, and OpenCV's anti-aliased thick
// strokes are the dearest part of a display (about a millisecond for a legend line here).
//
// Drawing blends every pixel linearly towards the stroke colours, so a patch rendered once on
// black and once on white gives each pixel's result for any background d:
// black + (white - black) * d / 255, exact up to rounding. A text is cached the second time it
// is drawn, so a line that changes with every result (the AI counter) costs one plain drawing.
// One cache per thread: no locks, and the drawing functions stay safe on any thread.
class TextCache {
 public:
  void draw(cv::Mat& image, const std::string& s, cv::Point origin, double scale,
            const cv::Scalar& colour, int outline, int thickness) {
    if (image.type() != CV_8UC3) {
      draw_outlined(image, s, origin, scale, colour, outline, thickness);
      return;
    }
    std::string key = s;
    key.append(reinterpret_cast<const char*>(&scale), sizeof(scale));
    for (int c = 0; c < 3; ++c)
      key.push_back(static_cast<char>(cv::saturate_cast<uint8_t>(colour[c])));
    key.push_back(static_cast<char>(outline));
    key.push_back(static_cast<char>(thickness));
    Entry& entry = entries_[key];
    if (++entry.uses == 1) {
      draw_outlined(image, s, origin, scale, colour, outline, thickness);
      if (entries_.size() > kMaxEntries) entries_.clear();  // labels of tracks long gone
      return;
    }
    if (entry.on_black.empty()) render(entry, s, scale, colour, outline, thickness);
    // OpenCV clips strokes at the image border in its own way; a text that crosses the border
    // is drawn afresh so that it looks exactly as it always did.
    const cv::Rect place(origin + entry.offset, entry.on_black.size());
    if ((place & cv::Rect(0, 0, image.cols, image.rows)) != place) {
      draw_outlined(image, s, origin, scale, colour, outline, thickness);
      return;
    }
    replay(entry, image, place);
  }

 private:
  static constexpr size_t kMaxEntries = 512;

  struct Entry {
    int uses = 0;
    cv::Mat on_black;  // the text drawn on black
    cv::Mat on_white;  // the text drawn on white
    cv::Point offset;  // top-left corner of the patch relative to the text origin
  };

  static void render(Entry& entry, const std::string& s, double scale, const cv::Scalar& colour,
                     int outline, int thickness) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, scale, outline, &baseline);
    // Anti-aliasing spills past the measured box, and some glyphs ('|', '/', brackets) reach
    // beyond the capital height and the baseline.
    const int pad = outline + 4 + size.height / 2;
    entry.offset = cv::Point(-pad, -size.height - pad);
    const cv::Size patch(size.width + 2 * pad, size.height + baseline + 2 * pad);
    const cv::Point origin(pad, size.height + pad);
    entry.on_black = cv::Mat(patch, CV_8UC3, cv::Scalar(0, 0, 0));
    entry.on_white = cv::Mat(patch, CV_8UC3, cv::Scalar(255, 255, 255));
    draw_outlined(entry.on_black, s, origin, scale, colour, outline, thickness);
    draw_outlined(entry.on_white, s, origin, scale, colour, outline, thickness);
    // Keep only the pixels a stroke touched: a tight patch fits inside the canvas wherever the
    // text itself does, so texts close to the border are replayed too.
    cv::Mat still_black, still_white;
    cv::inRange(entry.on_black, cv::Scalar::all(0), cv::Scalar::all(0), still_black);
    cv::inRange(entry.on_white, cv::Scalar::all(255), cv::Scalar::all(255), still_white);
    const cv::Rect ink = cv::boundingRect(~(still_black & still_white));
    entry.on_black = entry.on_black(ink).clone();
    entry.on_white = entry.on_white(ink).clone();
    entry.offset += ink.tl();
  }

  // Applies the patch at `place`, which lies wholly inside the image.
  static void replay(const Entry& entry, cv::Mat& image, const cv::Rect& place) {
    for (int y = 0; y < place.height; ++y) {
      uint8_t* d = image.ptr<uint8_t>(place.y + y) + 3 * place.x;
      const uint8_t* b = entry.on_black.ptr<uint8_t>(y);
      const uint8_t* w = entry.on_white.ptr<uint8_t>(y);
      for (int i = 0; i < 3 * place.width; ++i) {
        if (b[i] == 0 && w[i] == 255) continue;  // no stroke touches this pixel
        const int span = std::max(0, w[i] - b[i]);
        d[i] = static_cast<uint8_t>(b[i] + (span * d[i] + 127) / 255);
      }
    }
  }

  std::unordered_map<std::string, Entry> entries_;  // by text, scale, colour and thicknesses
};

void outlined(cv::Mat& image, const std::string& s, int x, int y, double scale,
              const cv::Scalar& colour, int outline, int thickness) {
  thread_local TextCache cache;
  cache.draw(image, s, cv::Point(x, y), scale, colour, outline, thickness);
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
