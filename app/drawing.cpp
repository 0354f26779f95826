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
    Entry& entry = entries_[key_of(s, scale, colour, outline, thickness)];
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

  // Draws head + tail as one text whose head changes from call to call only in its digits
  // (the display's status line). The head is drawn afresh; the tail is replayed from a patch cut
  // out of the whole line, rendered with the head's digits as zeros: digits all have the same
  // advance, so the tail's glyphs stand exactly where they stand in the real line. This needs
  // the inks of head and tail to stay (almost) apart, which is checked once per patch; where
  // they overlap, the line is drawn whole.
  void draw_with_tail(cv::Mat& image, const std::string& head, const std::string& tail,
                      cv::Point origin, double scale, const cv::Scalar& colour, int outline,
                      int thickness) {
    std::string shape = head;
    for (char& c : shape)
      if (c >= '0' && c <= '9') c = '0';
    const std::string key =
        "\x01" + key_of(shape + '\x02' + tail, scale, colour, outline, thickness);
    Entry& entry = entries_[key];
    if (entry.uses++ == 0) cut_tail(entry, shape, tail, scale, colour, outline, thickness);
    const cv::Rect place(origin + entry.offset, entry.on_black.size());
    if (entry.on_black.empty() || (place & cv::Rect(0, 0, image.cols, image.rows)) != place ||
        image.type() != CV_8UC3) {
      draw_outlined(image, head + tail, origin, scale, colour, outline, thickness);
      return;
    }
    draw_outlined(image, head, origin, scale, colour, outline, thickness);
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

  static std::string key_of(const std::string& s, double scale, const cv::Scalar& colour,
                            int outline, int thickness) {
    std::string key = s;
    key.append(reinterpret_cast<const char*>(&scale), sizeof(scale));
    for (int c = 0; c < 3; ++c)
      key.push_back(static_cast<char>(cv::saturate_cast<uint8_t>(colour[c])));
    key.push_back(static_cast<char>(outline));
    key.push_back(static_cast<char>(thickness));
    return key;
  }

  // The columns of `black`/`white` that some stroke touched (an empty rectangle when none).
  static cv::Rect ink_of(const cv::Mat& black, const cv::Mat& white) {
    cv::Mat still_black, still_white;
    cv::inRange(black, cv::Scalar::all(0), cv::Scalar::all(0), still_black);
    cv::inRange(white, cv::Scalar::all(255), cv::Scalar::all(255), still_white);
    return cv::boundingRect(~(still_black & still_white));
  }

  // Geometry of a patch that holds `s` with room for its anti-aliased spill: the patch size
  // and where the text origin lies in it.
  static std::pair<cv::Size, cv::Point> frame_of(const std::string& s, double scale, int outline) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, scale, outline, &baseline);
    // Anti-aliasing spills past the measured box, and some glyphs ('|', '/', brackets) reach
    // beyond the capital height and the baseline.
    const int pad = outline + 4 + size.height / 2;
    return {cv::Size(size.width + 2 * pad, size.height + baseline + 2 * pad),
            cv::Point(pad, size.height + pad)};
  }

  static void paint(const std::string& s, cv::Size patch, cv::Point origin, double scale,
                    const cv::Scalar& colour, int outline, int thickness, cv::Mat& black,
                    cv::Mat& white) {
    black = cv::Mat(patch, CV_8UC3, cv::Scalar::all(0));
    white = cv::Mat(patch, CV_8UC3, cv::Scalar::all(255));
    draw_outlined(black, s, origin, scale, colour, outline, thickness);
    draw_outlined(white, s, origin, scale, colour, outline, thickness);
  }

  // Whether `a` and `b` differ in a seam of pixels at most (64 channel values), and only faintly.
  static bool faint_difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat strong;
    cv::inRange(diff, cv::Scalar::all(0), cv::Scalar::all(8), strong);
    return cv::norm(diff, cv::NORM_INF) <= 48 &&
           static_cast<int>(strong.total()) - cv::countNonZero(strong) <= 64;
  }

  static void cut_tail(Entry& entry, const std::string& shape, const std::string& tail,
                       double scale, const cv::Scalar& colour, int outline, int thickness) {
    const auto [patch, origin] = frame_of(shape + tail, scale, outline);
    cv::Mat line_black, line_white, head_black, head_white;
    paint(shape + tail, patch, origin, scale, colour, outline, thickness, line_black, line_white);
    // The head's ink ends at the same column whatever its last digit is, within the widest one.
    int head_end = 0;
    std::string head = shape;
    for (char digit = '0'; digit <= '9'; ++digit) {
      if (!head.empty() && head.back() >= '0' && head.back() <= '9') head.back() = digit;
      paint(head, patch, origin, scale, colour, outline, thickness, head_black, head_white);
      const cv::Rect ink = ink_of(head_black, head_white);
      head_end = std::max(head_end, ink.x + ink.width);
    }
    paint(shape, patch, origin, scale, colour, outline, thickness, head_black, head_white);
    // At some sub-pixel positions of the tail, the faint anti-aliased edges of the head's last
    // outline and the tail's first one share a seam of pixels; drawing them apart changes those
    // slightly (on the dark title bar, by a few levels). More than that, and the line is drawn
    // whole.
    if (head_end >= patch.width) return;
    const cv::Rect left(0, 0, head_end, patch.height);
    if (!faint_difference(line_black(left), head_black(left)) ||
        !faint_difference(line_white(left), head_white(left)))
      return;
    const cv::Rect right(head_end, 0, patch.width - head_end, patch.height);
    const cv::Mat tail_black = line_black(right), tail_white = line_white(right);
    const cv::Rect ink = ink_of(tail_black, tail_white);
    entry.on_black = tail_black(ink).clone();
    entry.on_white = tail_white(ink).clone();
    entry.offset = cv::Point(head_end, 0) + ink.tl() - origin;
  }

  static void render(Entry& entry, const std::string& s, double scale, const cv::Scalar& colour,
                     int outline, int thickness) {
    const auto [patch, origin] = frame_of(s, scale, outline);
    cv::Mat black, white;
    paint(s, patch, origin, scale, colour, outline, thickness, black, white);
    // Keep only the pixels a stroke touched: a tight patch fits inside the canvas wherever the
    // text itself does, so texts close to the border are replayed too.
    const cv::Rect ink = ink_of(black, white);
    entry.on_black = black(ink).clone();
    entry.on_white = white(ink).clone();
    entry.offset = ink.tl() - origin;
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

TextCache& text_cache() {
  thread_local TextCache cache;
  return cache;
}

void outlined(cv::Mat& image, const std::string& s, int x, int y, double scale,
              const cv::Scalar& colour, int outline, int thickness) {
  text_cache().draw(image, s, cv::Point(x, y), scale, colour, outline, thickness);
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
  text_cache().draw_with_tail(image, head, tail, cv::Point(x, y), scale, colour, 3, 1);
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
