#include "motion_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qzmotion {
namespace {

struct IntOption {
  const char* name;
  int MotionOptions::*field;
  double lo, hi;  // inclusive
};

struct RealOption {
  const char* name;
  double MotionOptions::*field;
  double lo, hi;  // hi inclusive; lo inclusive unless lo_open
  bool lo_open;
};

constexpr double kIntMin = std::numeric_limits<int32_t>::min();
constexpr double kIntMax = std::numeric_limits<int32_t>::max();

const IntOption kIntOptions[] = {
    {"scale", &MotionOptions::scale, 1, 16},
    {"threshold", &MotionOptions::threshold, 0, 255},
    {"warmup_frames", &MotionOptions::warmup_frames, 1, 1000000},
    {"open_size", &MotionOptions::open_size, 0, 63},
    {"close_size", &MotionOptions::close_size, 0, 63},
    {"person_class", &MotionOptions::person_class, kIntMin, kIntMax},
    {"car_class", &MotionOptions::car_class, kIntMin, kIntMax},
    {"truck_class", &MotionOptions::truck_class, kIntMin, kIntMax},
    {"max_detections", &MotionOptions::max_detections, 1, 100000},
};

const RealOption kRealOptions[] = {
    {"learning_rate", &MotionOptions::learning_rate, 0.0, 1.0, false},
    {"foreground_learning_rate", &MotionOptions::foreground_learning_rate, 0.0, 1.0, false},
    {"min_area", &MotionOptions::min_area, 0.0, 1e12, false},
    {"truck_area", &MotionOptions::truck_area, 0.0, 1e12, false},
    {"person_aspect", &MotionOptions::person_aspect, 0.0, 1e6, true},
    {"score", &MotionOptions::score, 0.0, 1.0, true},
};

cv::Mat square_kernel(int size) {
  return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size));
}

// Horizontal step of the block average: S neighbouring column sums into one rounded mean.
#if defined(__SSE2__)
// The default 4 x 4 blocks, eight means at a time: two rounds of pairwise sums (the column sums
// are at most 4 x 255, so the pairs fit the signed 16-bit lanes the multiply-add reads).
void reduce_columns4(const uint16_t* sums, int out_width, uint8_t* out) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i half = _mm_set1_epi16(8);
  int x = 0;
  for (; x + 8 <= out_width; x += 8) {
    const auto* s = reinterpret_cast<const __m128i*>(sums + 4 * x);
    const __m128i p0 = _mm_madd_epi16(_mm_loadu_si128(s), ones);
    const __m128i p1 = _mm_madd_epi16(_mm_loadu_si128(s + 1), ones);
    const __m128i p2 = _mm_madd_epi16(_mm_loadu_si128(s + 2), ones);
    const __m128i p3 = _mm_madd_epi16(_mm_loadu_si128(s + 3), ones);
    const __m128i q0 = _mm_madd_epi16(_mm_packs_epi32(p0, p1), ones);
    const __m128i q1 = _mm_madd_epi16(_mm_packs_epi32(p2, p3), ones);
    const __m128i means = _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(q0, q1), half), 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(means, means));
  }
  for (; x < out_width; ++x) {
    const unsigned total = sums[4 * x] + sums[4 * x + 1] + sums[4 * x + 2] + sums[4 * x + 3];
    out[x] = static_cast<uint8_t>((total + 8) / 16);
  }
}
#endif

template <int S>
void reduce_columns(const uint16_t* sums, int out_width, uint8_t* out) {
  constexpr unsigned kArea = S * S;
  for (int x = 0; x < out_width; ++x) {
    unsigned total = 0;
    for (int k = 0; k < S; ++k) total += sums[x * S + k];
    out[x] = static_cast<uint8_t>((total + kArea / 2) / kArea);
  }
}

void reduce_columns(const uint16_t* sums, int s, int out_width, uint8_t* out) {
  const unsigned area = static_cast<unsigned>(s) * s;
  for (int x = 0; x < out_width; ++x) {
    unsigned total = 0;
    for (int k = 0; k < s; ++k) total += sums[x * s + k];
    out[x] = static_cast<uint8_t>((total + area / 2) / area);
  }
}

// Mean of every s x s block of the plane into `out` (sh x sw, CV_8U). Written as plain loops the
// compiler vectorises: several times cheaper than cv::resize's area mode on a 1080p plane.
// `sums` holds one row of column sums (s * 255 <= 4080 fits 16 bits for s <= 16).
void block_average(const uint8_t* plane, size_t stride, int s, cv::Mat& out,
                   std::vector<uint16_t>& sums) {
  const int sw = out.cols;
  const int width = sw * s;
  sums.resize(width);
  uint16_t* acc = sums.data();
  for (int oy = 0; oy < out.rows; ++oy) {
    const uint8_t* row = plane + static_cast<size_t>(oy) * s * stride;
    if (s == 4) {
      // The default blocks in one pass over their four rows.
      const uint8_t* r1 = row + stride;
      const uint8_t* r2 = r1 + stride;
      const uint8_t* r3 = r2 + stride;
      for (int x = 0; x < width; ++x)
        acc[x] = static_cast<uint16_t>(row[x] + r1[x] + r2[x] + r3[x]);
    } else {
      for (int x = 0; x < width; ++x) acc[x] = row[x];
      for (int k = 1; k < s; ++k) {
        row += stride;
        for (int x = 0; x < width; ++x) acc[x] = static_cast<uint16_t>(acc[x] + row[x]);
      }
    }
    uint8_t* dst = out.ptr<uint8_t>(oy);
    switch (s) {
      case 2:
        reduce_columns<2>(acc, sw, dst);
        break;
      case 4:
#if defined(__SSE2__)
        reduce_columns4(acc, sw, dst);
#else
        reduce_columns<4>(acc, sw, dst);
#endif
        break;
      default:
        reduce_columns(acc, s, sw, dst);
        break;
    }
  }
}

}  // namespace

bool parse_motion_options(const char* text, MotionOptions* options, std::string* error) {
  *options = MotionOptions{};
  if (text == nullptr) return true;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    *error = "options are not valid JSON";
    return false;
  }
  if (j.is_null()) return true;
  if (!j.is_object()) {
    *error = "options must be a JSON object";
    return false;
  }
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const IntOption& o : kIntOptions) {
      if (key != o.name) continue;
      known = true;
      const double v = value.is_number() ? value.get<double>() : std::nan("");
      if (!(v >= o.lo && v <= o.hi) || v != std::floor(v)) {
        *error = "option \"" + key + "\" must be an integer from " + std::to_string(int64_t(o.lo)) +
                 " to " + std::to_string(int64_t(o.hi));
        return false;
      }
      options->*o.field = static_cast<int>(v);
    }
    for (const RealOption& o : kRealOptions) {
      if (key != o.name) continue;
      known = true;
      const double v = value.is_number() ? value.get<double>() : std::nan("");
      if (!((o.lo_open ? v > o.lo : v >= o.lo) && v <= o.hi)) {
        *error = "option \"" + key + "\" must be a number in " + (o.lo_open ? "(" : "[") +
                 std::to_string(o.lo) + ", " + std::to_string(o.hi) + "]";
        return false;
      }
      options->*o.field = v;
    }
    // A misspelt option would otherwise silently keep its default.
    if (!known) {
      *error = "unknown option \"" + key + "\"";
      return false;
    }
  }
  return true;
}

void MotionDetector::detect(const uint8_t* luma, int width, int height, size_t stride,
                            std::vector<plugin_detection_t>* detections) {
  detections->clear();
  const int s = options_.scale;
  const int sw = width / s;
  const int sh = height / s;
  if (luma == nullptr || sw < 1 || sh < 1 || stride < static_cast<size_t>(width)) return;

  // Whole blocks only: the right and bottom remainders are ignored.
  small_.create(sh, sw, CV_8UC1);
  block_average(luma, stride, s, small_, column_sums_);

  if (frame_size_ != cv::Size(width, height)) {
    frame_size_ = cv::Size(width, height);
    frames_ = 0;
  }
  if (frames_ < options_.warmup_frames) {
    // Running mean of the warm-up frames.
    if (frames_ == 0) {
      small_.convertTo(background_, CV_32F);
    } else {
      cv::accumulateWeighted(small_, background_, 1.0 / (frames_ + 1));
    }
    ++frames_;
    return;
  }

  background_.convertTo(background8_, CV_8U);
  cv::absdiff(small_, background8_, mask_);
  cv::threshold(mask_, mask_, options_.threshold, 255, cv::THRESH_BINARY);
  // Closing first: a light part of an object over a light part of the road (a white shirt over a
  // lane marking) leaves thin gaps in the mask, and an opening before the closing would widen
  // them until the object falls apart. The opening then only removes specks.
  if (options_.close_size > 1) {
    if (close_kernel_.empty()) close_kernel_ = square_kernel(options_.close_size);
    cv::morphologyEx(mask_, mask_, cv::MORPH_CLOSE, close_kernel_);
  }
  if (options_.open_size > 1) {
    if (open_kernel_.empty()) open_kernel_ = square_kernel(options_.open_size);
    cv::morphologyEx(mask_, mask_, cv::MORPH_OPEN, open_kernel_);
  }

  if (options_.learning_rate > 0.0) {
    cv::bitwise_not(mask_, still_);
    cv::accumulateWeighted(small_, background_, options_.learning_rate, still_);
  }
  if (options_.foreground_learning_rate > 0.0)
    cv::accumulateWeighted(small_, background_, options_.foreground_learning_rate, mask_);

  blob_finder_.find(mask_, &blobs_);
  const double block_area = static_cast<double>(s) * s;
  for (const Blob& b : blobs_) {
    if (b.pixels * block_area < options_.min_area) continue;
    plugin_detection_t d{};
    d.x1 = static_cast<float>(b.x1 * s);
    d.y1 = static_cast<float>(b.y1 * s);
    d.x2 = static_cast<float>((b.x2 + 1) * s);
    d.y2 = static_cast<float>((b.y2 + 1) * s);
    const double w = d.x2 - d.x1;
    const double h = d.y2 - d.y1;
    if (h > options_.person_aspect * w) {
      d.class_id = options_.person_class;
    } else if (w * h >= options_.truck_area) {
      d.class_id = options_.truck_class;
    } else {
      d.class_id = options_.car_class;
    }
    d.score = static_cast<float>(options_.score);
    d.track_id = -1;
    detections->push_back(d);
  }
  // Largest first; blobs of equal size keep raster order (of their first pixel).
  auto area = [](const plugin_detection_t& d) { return (d.x2 - d.x1) * (d.y2 - d.y1); };
  std::stable_sort(
      detections->begin(), detections->end(),
      [&](const plugin_detection_t& a, const plugin_detection_t& b) { return area(a) > area(b); });
  if (detections->size() > static_cast<size_t>(options_.max_detections))
    detections->resize(options_.max_detections);
}

}  // namespace qzmotion
