#include "depth_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "require.h"

namespace trelvo {
namespace {

constexpr float kMinimumSpread = 1e-6f;
constexpr int kLowPercent = 2, kHighPercent = 98;

// OpenCV's colour map 14 (inferno) as 256 BGR entries packed into the low three bytes of a
// word, and black as entry 256: the map of an 8-bit image is a table lookup, done here in the
// same pass that stretches the values.
constexpr int kBlack = 256;
const std::array<uint32_t, 257>& inferno() {
  static const std::array<uint32_t, 257> table = [] {
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(0, i) = static_cast<uint8_t>(i);
    cv::Mat coloured;
    cv::applyColorMap(ramp, coloured, cv::COLORMAP_INFERNO);
    std::array<uint32_t, 257> t{};
    for (int i = 0; i < 256; ++i) {
      const cv::Vec3b c = coloured.at<cv::Vec3b>(0, i);
      t[i] = c[0] | (c[1] << 8) | (c[2] << 16);
    }
    t[kBlack] = 0;
    return t;
  }();
  return table;
}

// Per-thread scratch, kept between calls: the inverted crop, its valid values (as bit
// patterns) and the selection's buffers.
struct Scratch {
  std::vector<float> work;
  std::vector<uint32_t> valid, bucket, next;
};

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Histogram of one digit, the bits under `mask` after a shift of `shift`. Four interleaved
// tables: on a smooth map long runs of values share a digit, and a single table would make
// every increment wait for the previous one to the same counter.
void histogram(const uint32_t* v, size_t count, int shift, uint32_t mask, uint32_t* out) {
  uint32_t t[4][2048] = {};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    ++t[0][(v[i] >> shift) & mask];
    ++t[1][(v[i + 1] >> shift) & mask];
    ++t[2][(v[i + 2] >> shift) & mask];
    ++t[3][(v[i + 3] >> shift) & mask];
  }
  for (; i < count; ++i) ++t[0][(v[i] >> shift) & mask];
  for (uint32_t d = 0; d <= mask; ++d) out[d] = t[0][d] + t[1][d] + t[2][d] + t[3][d];
}

// The digit whose bucket holds rank `rank`; `rank` becomes the rank inside that bucket.
uint32_t bucket_of(const uint32_t* histogram, size_t& rank) {
  uint32_t digit = 0;
  while (rank >= histogram[digit]) rank -= histogram[digit++];
  return digit;
}

// Radix selection of ranks among positive finite floats given as bit patterns, which order such
// floats as unsigned integers do: three digits of 11, 11 and 10 bits from the top, each found
// from a histogram of the values that share the digits above it. Linear, and free of the
// data-dependent branches that make a comparison-based selection (std::nth_element) several
// times slower on a depth map.
constexpr int kShift[3] = {21, 10, 0};
constexpr uint32_t kMask[3] = {0x7FF, 0x7FF, 0x3FF};

// Finishes the selection of rank `rank` among the `count` values of `v`, which share the digits
// above level 1 (`prefix`). Narrows `v` in place.
float select_from_level_1(uint32_t* v, size_t count, size_t rank, uint32_t prefix) {
  uint32_t h[2048];
  for (int level = 1; level < 3; ++level) {
    const int shift = kShift[level];
    const uint32_t mask = kMask[level];
    histogram(v, count, shift, mask, h);
    const uint32_t digit = bucket_of(h, rank);
    prefix |= digit << shift;
    if (level == 2) break;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      v[n] = v[i];
      n += ((v[i] >> shift) & mask) == digit;
    }
    count = n;
  }
  return float_of(prefix);
}

// The values of ranks `low` and `high` among the `count` values of s.valid; the first digit's
// histogram and buckets are shared by both.
std::pair<float, float> select_ranks(size_t count, size_t low, size_t high, Scratch& s) {
  const uint32_t* v = s.valid.data();
  uint32_t h[2048];
  histogram(v, count, kShift[0], kMask[0], h);
  const uint32_t low_digit = bucket_of(h, low), high_digit = bucket_of(h, high);
  if (s.bucket.size() < count) s.bucket.resize(count);
  if (s.next.size() < count) s.next.resize(count);
  uint32_t* a = s.bucket.data();
  uint32_t* b = s.next.data();
  size_t na = 0, nb = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t digit = v[i] >> kShift[0];
    a[na] = v[i];
    na += digit == low_digit;
    b[nb] = v[i];
    nb += digit == high_digit;
  }
  return {select_from_level_1(a, na, low, low_digit << kShift[0]),
          select_from_level_1(b, nb, high, high_digit << kShift[0])};
}

int round_half_away(float v) { return static_cast<int>(std::round(v)); }

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Inverts one row: 1 / v where v is finite and positive and its inverse finite, else 0.
void invert_row(const float* in, float* out, int count) {
  int i = 0;
#if CV_SIMD128
  const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f),
                        infinity = cv::v_setall_f32(kInfinity);
  for (; i + 4 <= count; i += 4) {
    const cv::v_float32x4 v = cv::v_load(in + i);
    const cv::v_float32x4 inverse = one / v;
    cv::v_store(out + i, inverse & ((v > zero) & (v < infinity) & (inverse < infinity)));
  }
#endif
  for (; i < count; ++i) {
    const float v = in[i];
    const float inverse = v > 0.0f && v < kInfinity ? 1.0f / v : 0.0f;
    out[i] = inverse < kInfinity ? inverse : 0.0f;
  }
}

// Colours one row of inverted values: the level (v - lo) x scale, rounded half to even and
// saturated, through the colour map; black where v is not positive.
void colour_row(const float* in, uint8_t* out, int count, float lo, float scale) {
  const std::array<uint32_t, 257>& table = inferno();
  int index[4];
  int i = 0;
  const auto put = [&](int pixel, int entry, bool last) {
    // Four bytes at a time where the next pixel overwrites the fourth.
    std::memcpy(out + 3 * pixel, &table[entry], last ? 3 : 4);
  };
#if CV_SIMD128
  const cv::v_float32x4 zero = cv::v_setzero_f32(), top = cv::v_setall_f32(255.0f),
                        low = cv::v_setall_f32(lo), factor = cv::v_setall_f32(scale);
  const cv::v_int32x4 black = cv::v_setall_s32(kBlack);
  for (; i + 4 < count; i += 4) {
    const cv::v_float32x4 v = cv::v_load(in + i);
    const cv::v_float32x4 level = cv::v_min(cv::v_max((v - low) * factor, zero), top);
    const cv::v_int32x4 valid = cv::v_reinterpret_as_s32(v > zero);
    cv::v_store(index, cv::v_select(valid, cv::v_round(level), black));
    for (int k = 0; k < 4; ++k) put(i + k, index[k], false);
  }
#endif
  for (; i < count; ++i) {
    const float v = in[i];
    const float level = std::min(std::max((v - lo) * scale, 0.0f), 255.0f);
    put(i, v > 0.0f ? cvRound(level) : kBlack, i == count - 1);
  }
}

}  // namespace

cv::Rect depth_footprint(int map_width, int map_height, const InputPlacement& input) {
  // Products before divisions, single precision.
  const int W = map_width, H = map_height;
  const float iw = static_cast<float>(input.input_width),
              ih = static_cast<float>(input.input_height);
  const int x = std::clamp(round_half_away(static_cast<float>(input.pad_x) * W / iw), 0, W);
  const int y = std::clamp(round_half_away(static_cast<float>(input.pad_y) * H / ih), 0, H);
  const int cw =
      std::clamp(round_half_away(static_cast<float>(input.resized_width) * W / iw), 0, W - x);
  const int ch =
      std::clamp(round_half_away(static_cast<float>(input.resized_height) * H / ih), 0, H - y);
  return {x, y, cw, ch};
}

cv::Mat decode_depth(const std::vector<qz_runner_tensor_t>& outputs, const InputPlacement& input) {
  require(outputs.size() == 1, "Depth outputs");
  const qz_runner_tensor_t& t = outputs[0];
  const bool four_dims = t.shape.size() == 4 && t.shape[0] == 1 && t.shape[1] == 1;
  const uint64_t h = four_dims ? t.shape[2] : 0, w = four_dims ? t.shape[3] : 0;
  // A tensor without a host mirror holds no bytes; h x w cannot overflow (both below 2^32).
  const int64_t bytes = t.host_addr != nullptr ? t.size : 0;
  require(four_dims && h * w <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) / 4 &&
              static_cast<int64_t>(h * w * 4) == bytes,
          "Depth layout");
  // The placed frame lies inside the input (the model wrapper makes it so).
  require(input.input_width > 0 && input.input_height > 0 && input.pad_x >= 0 && input.pad_y >= 0 &&
              input.resized_width >= 0 && input.resized_height >= 0 &&
              int64_t{input.pad_x} + input.resized_width <= input.input_width &&
              int64_t{input.pad_y} + input.resized_height <= input.input_height,
          "Depth placement");

  const int W = static_cast<int>(w);
  const cv::Rect footprint = depth_footprint(W, static_cast<int>(h), input);
  const int x = footprint.x, y = footprint.y, cw = footprint.width, ch = footprint.height;

  // Invert (near is bright), collecting the valid values. Zero, negative, infinite and
  // not-a-number pixels become 0, as do values so small that their inverse is infinite.
  thread_local Scratch s;
  const size_t count = static_cast<size_t>(cw) * ch;
  s.work.resize(count);
  s.valid.resize(count);
  const float* map = static_cast<const float*>(t.host_addr);
  size_t n = 0;
  for (int row = 0; row < ch; ++row) {
    float* out = s.work.data() + static_cast<size_t>(row) * cw;
    invert_row(map + static_cast<size_t>(y + row) * W + x, out, cw);
    for (int col = 0; col < cw; ++col) {
      const uint32_t bits = bits_of(out[col]);
      s.valid[n] = bits;
      n += bits != 0;
    }
  }
  require(n > 0, "Depth has no finite positive values");

  // Robust range: the values of rank n * 2 / 100 and n * 98 / 100, by selection.
  const size_t low_rank = n * kLowPercent / 100, high_rank = n * kHighPercent / 100;
  const auto [lo, high] = select_ranks(n, low_rank, high_rank, s);
  float hi = high;
  if (hi <= lo + kMinimumSpread) hi = lo + kMinimumSpread;
  // From 32 on the minimum spread is below half a unit in the last place of lo and vanishes.
  if (!(hi > lo)) hi = std::nextafter(lo, kInfinity);

  // Stretch to 0..255 and colour. The value is taken from lo before scaling, so that lo itself
  // maps to exactly 0 however large it is (lo x scale subtracted after scaling can leave a
  // rounding residue of many levels). Rounding as OpenCV's conversions do (half to even).
  const float scale = 255.0f / (hi - lo);
  cv::Mat image(ch, cw, CV_8UC3);
  for (int row = 0; row < ch; ++row)
    colour_row(s.work.data() + static_cast<size_t>(row) * cw, image.ptr<uint8_t>(row), cw, lo,
               scale);
  return image;
}

}  // namespace trelvo
