#include "text_cache.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trelvo {

namespace {

void draw_outlined(cv::Mat& image, const std::string& s, cv::Point origin, double scale,
                   const cv::Scalar& colour, int outline, int thickness) {
  cv::putText(image, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(12, 12, 12, 0), outline,
              cv::LINE_AA);
  cv::putText(image, s, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// Whether `place` lies wholly inside `image`.
bool inside(const cv::Rect& place, const cv::Mat& image) {
  return (place & cv::Rect(0, 0, image.cols, image.rows)) == place;
}

std::string key_of(const std::string& s, double scale, const cv::Scalar& colour, int outline,
                   int thickness) {
  std::string key = s;
  key.append(reinterpret_cast<const char*>(&scale), sizeof(scale));
  for (int c = 0; c < 3; ++c)
    key.push_back(static_cast<char>(cv::saturate_cast<uint8_t>(colour[c])));
  key.push_back(static_cast<char>(outline));
  key.push_back(static_cast<char>(thickness));
  return key;
}

cv::Rect ink_of(const cv::Mat& black, const cv::Mat& white) {
  cv::Mat still_black, still_white;
  cv::inRange(black, cv::Scalar::all(0), cv::Scalar::all(0), still_black);
  cv::inRange(white, cv::Scalar::all(255), cv::Scalar::all(255), still_white);
  return cv::boundingRect(~(still_black & still_white));
}

std::pair<cv::Size, cv::Point> frame_of(const std::string& s, double scale, int outline) {
  int baseline = 0;
  const cv::Size size = cv::getTextSize(s, cv::FONT_HERSHEY_SIMPLEX, scale, outline, &baseline);
  // Anti-aliasing spills past the measured box, and some glyphs ('|', '/', brackets) reach
  // beyond the capital height and the baseline.
  const int pad = outline + 4 + size.height / 2;
  return {cv::Size(size.width + 2 * pad, size.height + baseline + 2 * pad),
          cv::Point(pad, size.height + pad)};
}

void paint(const std::string& s, cv::Size patch, cv::Point origin, double scale,
           const cv::Scalar& colour, int outline, int thickness, cv::Mat& black, cv::Mat& white) {
  black = cv::Mat(patch, CV_8UC3, cv::Scalar::all(0));
  white = cv::Mat(patch, CV_8UC3, cv::Scalar::all(255));
  draw_outlined(black, s, origin, scale, colour, outline, thickness);
  draw_outlined(white, s, origin, scale, colour, outline, thickness);
}

bool faint_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Mat strong;
  cv::inRange(diff, cv::Scalar::all(0), cv::Scalar::all(8), strong);
  return cv::norm(diff, cv::NORM_INF) <= 48 &&
         static_cast<int>(strong.total()) - cv::countNonZero(strong) <= 64;
}

TextPatch render(const std::string& s, double scale, const cv::Scalar& colour, int outline,
                 int thickness) {
  const auto [patch, origin] = frame_of(s, scale, outline);
  cv::Mat black, white;
  paint(s, patch, origin, scale, colour, outline, thickness, black, white);
  // Keep only the pixels a stroke touched: a tight patch fits inside the canvas wherever the
  // text itself does, so texts close to the border are replayed too.
  const cv::Rect ink = ink_of(black, white);
  return {black(ink).clone(), white(ink).clone(), ink.tl() - origin};
}

// Every byte goes through the same formula: where no stroke touches (black 0, white 255) it
// gives the background back as it was, so the loop needs no test and runs 16 bytes at a time.
// x / 255 for the x < 65536 here is (x + 1 + (x >> 8)) >> 8, which stays in 16 bits.
void replay(const TextPatch& patch, cv::Mat& image, const cv::Rect& place) {
  const int bytes = 3 * place.width;
  for (int y = 0; y < place.height; ++y) {
    uint8_t* d = image.ptr<uint8_t>(place.y + y) + 3 * place.x;
    const uint8_t* b = patch.on_black.ptr<uint8_t>(y);
    const uint8_t* w = patch.on_white.ptr<uint8_t>(y);
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), round = _mm_set1_epi16(127);
    auto half = [&](__m128i span, __m128i dark, __m128i video) {
      const __m128i x = _mm_add_epi16(_mm_mullo_epi16(span, video), round);
      const __m128i q =
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
      return _mm_add_epi16(dark, q);
    };
    for (; i + 16 <= bytes; i += 16) {
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i vw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
      const __m128i vd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      const __m128i span = _mm_subs_epu8(vw, vb);  // max(0, white - black)
      const __m128i lo = half(_mm_unpacklo_epi8(span, zero), _mm_unpacklo_epi8(vb, zero),
                              _mm_unpacklo_epi8(vd, zero));
      const __m128i hi = half(_mm_unpackhi_epi8(span, zero), _mm_unpackhi_epi8(vb, zero),
                              _mm_unpackhi_epi8(vd, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < bytes; ++i) {
      const int span = std::max(0, w[i] - b[i]);
      d[i] = static_cast<uint8_t>(b[i] + (span * d[i] + 127) / 255);
    }
  }
}

// The tail's patch of the line shape + tail, or an empty patch when head and tail touch.
TextPatch cut_tail(const std::string& shape, const std::string& tail, double scale,
                   const cv::Scalar& colour, int outline, int thickness) {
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
  if (head_end >= patch.width) return {};
  const cv::Rect left(0, 0, head_end, patch.height);
  if (!faint_difference(line_black(left), head_black(left)) ||
      !faint_difference(line_white(left), head_white(left)))
    return {};
  const cv::Rect right(head_end, 0, patch.width - head_end, patch.height);
  const cv::Mat tail_black = line_black(right), tail_white = line_white(right);
  const cv::Rect ink = ink_of(tail_black, tail_white);
  return {tail_black(ink).clone(), tail_white(ink).clone(),
          cv::Point(head_end, 0) + ink.tl() - origin};
}

}  // namespace

TextCache& TextCache::for_this_thread() {
  thread_local TextCache cache;
  return cache;
}

TextCache::Entry& TextCache::lookup(const std::string& key) {
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second.used);
    return found->second;
  }
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(recent_.back());
    recent_.pop_back();
  }
  recent_.push_front(key);
  Entry& entry = entries_[key];
  entry.used = recent_.begin();
  return entry;
}

void TextCache::draw(cv::Mat& image, const std::string& s, cv::Point origin, double scale,
                     const cv::Scalar& colour, int outline, int thickness) {
  if (image.type() != CV_8UC3) {
    draw_outlined(image, s, origin, scale, colour, outline, thickness);
    return;
  }
  Entry& entry = lookup(key_of(s, scale, colour, outline, thickness));
  if (++entry.uses == 1) {
    draw_outlined(image, s, origin, scale, colour, outline, thickness);
    return;
  }
  if (entry.patch.on_black.empty()) entry.patch = render(s, scale, colour, outline, thickness);
  // OpenCV clips strokes at the image border in its own way; a text that crosses the border
  // is drawn afresh so that it looks exactly as it always did.
  const cv::Rect place(origin + entry.patch.offset, entry.patch.on_black.size());
  if (!inside(place, image)) {
    draw_outlined(image, s, origin, scale, colour, outline, thickness);
    return;
  }
  replay(entry.patch, image, place);
}

void TextCache::draw_with_tail(cv::Mat& image, const std::string& head, const std::string& tail,
                               cv::Point origin, double scale, const cv::Scalar& colour,
                               int outline, int thickness) {
  std::string shape = head;
  for (char& c : shape)
    if (c >= '0' && c <= '9') c = '0';
  const std::string key = "\x01" + key_of(shape + '\x02' + tail, scale, colour, outline, thickness);
  Entry& entry = lookup(key);
  if (entry.uses++ == 0) entry.patch = cut_tail(shape, tail, scale, colour, outline, thickness);
  const cv::Rect place(origin + entry.patch.offset, entry.patch.on_black.size());
  if (entry.patch.on_black.empty() || !inside(place, image) || image.type() != CV_8UC3) {
    draw_outlined(image, head + tail, origin, scale, colour, outline, thickness);
    return;
  }
  draw_outlined(image, head, origin, scale, colour, outline, thickness);
  replay(entry.patch, image, place);
}

}  // namespace trelvo
