#include "yolo26_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "drawing.h"
#include "require.h"

// The masks come out bit for bit as the plain recipe makes them (whole 1x32 by 32x(ph*pw)
// product, whole-plane crop, whole-input bilinear resize, threshold), at a fraction of the cost:
//  - the product is formed only inside the box; the recipe's crop is zero elsewhere anyway, and
//    each value is summed in the same order (coefficient 0 to 31, single precision, unfused);
//  - at power-of-two scale factors only the box with a margin is resized. The bilinear weights
//    of a resized pixel then depend on its position only through the source cell and the
//    fraction (x + 0.5) / k - 0.5, both exact, and a margin of two cells keeps the pixels that
//    matter away from the sub-image's clamped borders. The sub-image starts on a multiple of 32
//    resized pixels and ends either where the plane ends or 32 pixels past the last pixel that
//    matters, so the resize takes the same vector or scalar route for every pixel used as it
//    does in the whole-input resize. Other factors resize the whole crop, as the recipe does;
//  - only resized pixels next to the box are compared: every other one is 0 x w0 + 0 x w1 = 0.
// The unit test and the benchmark check the equality against the plain recipe.

namespace trelvo {
namespace {

using qzpipeline::ai::Detection;

constexpr int kClasses = 80;
constexpr int kCoefficients = 32;
constexpr size_t kPreSuppression = 300;
constexpr size_t kMaxDetections = 30;
constexpr float kSuppressionIou = 0.7f;
constexpr float kMaskThreshold = 0.5f;
// ln(0.3 / 0.7) in single precision (bits 0xBF58E882): a best logit at or above it scores 0.3
// or more after the sigmoid.
constexpr float kScoreThreshold = -0x1.b1d104p-1f;

// One decoded cell, pointing at its coefficients inside the head's tensor.
struct Cell {
  Detection detection;        // box in model-input pixels, track_id -1
  const float* coefficients;  // kCoefficients values
  uint32_t order;             // decode order: among equal scores the earlier cell ranks first
};

// Per-thread scratch, kept between calls so that a frame allocates only its result.
struct Scratch {
  std::vector<Cell> cells;
  std::vector<const Cell*> kept;
  std::vector<float> crop, resized;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Bytes of a tensor that can be read: a tensor without a host mirror holds none.
int64_t readable_bytes(const qz_runner_tensor_t& t) {
  return t.host_addr != nullptr ? static_cast<int64_t>(t.size) : 0;
}

// Whether `t` holds exactly `count` items of `item_bytes` bytes; no count overflows.
bool holds(const qz_runner_tensor_t& t, uint64_t count, uint64_t item_bytes) {
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return count <= limit / item_bytes &&
         readable_bytes(t) == static_cast<int64_t>(count * item_bytes);
}

bool has_layout(const qz_runner_tensor_t& t, uint32_t last) {
  return t.shape.size() == 4 && t.shape[3] == last;
}

// Whether any of the cell's logits reaches `threshold`. A cell's best logit can only reach it if
// one does, so most cells cost a few vector compares and no search for the best class.
bool any_at_least(const float* logits, float threshold) {
#if CV_SIMD128
  const cv::v_float32x4 t = cv::v_setall_f32(threshold);
  cv::v_float32x4 hit = cv::v_load(logits) >= t;
  for (int k = 4; k < kClasses; k += 4) hit = hit | (cv::v_load(logits + k) >= t);
  return cv::v_check_any(hit);
#else
  bool hit = false;
  for (int k = 0; k < kClasses; ++k) hit |= logits[k] >= threshold;
  return hit;
#endif
}

// Checks head `h` and appends its candidates. Not-a-number logits never win a cell.
void decode_head(const std::vector<qz_runner_tensor_t>& outputs, int h, const InputPlacement& input,
                 std::vector<Cell>& cells) {
  const qz_runner_tensor_t& boxes = outputs[3 * h];
  const qz_runner_tensor_t& logits = outputs[3 * h + 1];
  const qz_runner_tensor_t& coefficients = outputs[3 * h + 2];
  require(has_layout(boxes, 4) && has_layout(logits, kClasses) &&
              has_layout(coefficients, kCoefficients),
          "Unexpected seg head layout");
  const uint32_t stride = 8u << h;
  const uint64_t gh = boxes.shape[1], gw = boxes.shape[2];
  require(static_cast<int64_t>(gh * stride) == input.input_height &&
              static_cast<int64_t>(gw * stride) == input.input_width,
          "Seg head grid");
  const uint64_t n = gh * gw;
  require(holds(boxes, n, 4 * sizeof(float)) && holds(logits, n, kClasses * sizeof(float)) &&
              holds(coefficients, n, kCoefficients * sizeof(float)),
          "Seg tensor byte size");

  const float* box = static_cast<const float*>(boxes.host_addr);
  const float* logit = static_cast<const float*>(logits.host_addr);
  const float* coefficient = static_cast<const float*>(coefficients.host_addr);
  const float s = static_cast<float>(stride);
  for (uint64_t i = 0; i < n; ++i) {
    const float* l = logit + i * kClasses;
    if (!any_at_least(l, kScoreThreshold)) continue;
    int best_class = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (int c = 0; c < kClasses; ++c) {
      if (l[c] > best) {
        best = l[c];
        best_class = c;
      }
    }
    const float cx = static_cast<float>(i % gw) + 0.5f;
    const float cy = static_cast<float>(i / gw) + 0.5f;
    const float* d = box + 4 * i;
    Cell cell;
    cell.detection.x1 = (cx - d[0]) * s;
    cell.detection.y1 = (cy - d[1]) * s;
    cell.detection.x2 = (cx + d[2]) * s;
    cell.detection.y2 = (cy + d[3]) * s;
    cell.detection.score = 1.0f / (1.0f + std::exp(-best));
    cell.detection.class_id = best_class;
    cell.detection.track_id = -1;
    cell.coefficients = coefficient + i * kCoefficients;
    cell.order = static_cast<uint32_t>(cells.size());
    cells.push_back(cell);
  }
}

// Whether the kept box suppresses `d`: intersection over union above 0.7, in single precision.
// Boxes that do not overlap in height never do.
bool suppresses(const Detection& kept, const Detection& d) {
  const float ih = std::min(kept.y2, d.y2) - std::max(kept.y1, d.y1);
  if (!(ih > 0.0f)) return false;
  const float iw = std::max(0.0f, std::min(kept.x2, d.x2) - std::max(kept.x1, d.x1));
  const float intersection = iw * ih;
  const float area_kept = (kept.x2 - kept.x1) * (kept.y2 - kept.y1);
  const float area = (d.x2 - d.x1) * (d.y2 - d.y1);
  const float union_area = area_kept + area - intersection;
  return union_area > 0.0f && intersection / union_area > kSuppressionIou;
}

// A box edge in prototype cells: trunc(cells * edge / input_size), clamped to [0, cells];
// not-a-number counts as 0.
int to_cell(float edge, int cells, int32_t input_size) {
  const float v = static_cast<float>(cells) * edge / static_cast<float>(input_size);
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(cells)) return cells;
  return static_cast<int>(v);
}

// The scale factor from `cells` prototype cells to `size` input pixels when it is a power of
// two, else 0.
int power_of_two_factor(int cells, int32_t size) {
  if (cells <= 0 || size % cells != 0) return 0;
  const int k = size / cells;
  return (k & (k - 1)) == 0 ? k : 0;
}

// Paints the instance masks of the kept candidates; one painter per call.
class MaskPainter {
 public:
  MaskPainter(const float* prototypes, int ph, int pw, const InputPlacement& input,
              Scratch& scratch)
      : prototypes_(prototypes),
        ph_(ph),
        pw_(pw),
        input_(input),
        kx_(power_of_two_factor(pw, input.input_width)),
        ky_(power_of_two_factor(ph, input.input_height)),
        scratch_(scratch) {}

  // Paints the mask of `d` (box in model-input pixels) into `image`, and with 255 into
  // `instance` (8-bit, the size of `image`) when there is one; false when the box covers no
  // whole prototype cell, in which case nothing is painted and the candidate is dropped.
  bool paint(const Detection& d, const float* coefficients, cv::Mat& image, cv::Mat* instance) {
    const int x1 = to_cell(d.x1, pw_, input_.input_width);
    const int y1 = to_cell(d.y1, ph_, input_.input_height);
    const int x2 = to_cell(d.x2, pw_, input_.input_width);
    const int y2 = to_cell(d.y2, ph_, input_.input_height);
    if (x1 >= x2 || y1 >= y2) return false;
    const cv::Scalar c = color(d.class_id);
    const uint8_t bgr[3] = {cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                            cv::saturate_cast<uint8_t>(c[2])};
    if (kx_ != 0 && ky_ != 0)
      paint_near_box(x1, y1, x2, y2, coefficients, bgr, image, instance);
    else
      paint_whole(x1, y1, x2, y2, coefficients, bgr, image, instance);
    return true;
  }

 private:
  // Adds the product of the coefficients and the prototypes over the box cells [x1, x2) x
  // [y1, y2) to `crop` (zero there), whose cell (0, 0) is prototype cell (left, top). Each value
  // is the sum 0 + c0 p0 + c1 p1 + ... + c31 p31, added in that order. One plane at a time: the
  // box's part of a plane is read row after row, as the prefetcher likes, while the sums stay
  // in the small crop.
  void product(int x1, int y1, int x2, int y2, const float* coefficients, float* crop,
               size_t crop_stride, int left, int top) const {
    const size_t plane = static_cast<size_t>(ph_) * pw_;
    const int width = x2 - x1;
    for (int k = 0; k < kCoefficients; ++k) {
      const float ck = coefficients[k];
#if CV_SIMD128
      const cv::v_float32x4 c = cv::v_setall_f32(ck);
#endif
      for (int y = y1; y < y2; ++y) {
        const float* p = prototypes_ + k * plane + static_cast<size_t>(y) * pw_ + x1;
        float* out = crop + (y - top) * crop_stride + (x1 - left);
        int x = 0;
#if CV_SIMD128
        for (; x + 8 <= width; x += 8) {
          cv::v_store(out + x, cv::v_load(out + x) + c * cv::v_load(p + x));
          cv::v_store(out + x + 4, cv::v_load(out + x + 4) + c * cv::v_load(p + x + 4));
        }
        for (; x + 4 <= width; x += 4)
          cv::v_store(out + x, cv::v_load(out + x) + c * cv::v_load(p + x));
#endif
        for (; x < width; ++x) out[x] += ck * p[x];
      }
    }
  }

  // Paints the pixels of `out` whose value is above the mask threshold.
  static void mark(const float* values, int count, uint8_t* out, const uint8_t bgr[3]) {
    int x = 0;
#if CV_SIMD128
    // Most runs of four are wholly inside or wholly outside the mask.
    const uint8_t four[12] = {bgr[0], bgr[1], bgr[2], bgr[0], bgr[1], bgr[2],
                              bgr[0], bgr[1], bgr[2], bgr[0], bgr[1], bgr[2]};
    const cv::v_float32x4 threshold = cv::v_setall_f32(kMaskThreshold);
    for (; x + 4 <= count; x += 4) {
      const int above = cv::v_signmask(cv::v_load(values + x) > threshold);
      if (above == 0) continue;
      if (above == 15) {
        std::memcpy(out + 3 * x, four, sizeof four);
        continue;
      }
      // At the mask's edge: each pixel keeps or takes the colour without a branch to mispredict.
      for (int k = 0; k < 4; ++k) {
        uint8_t* pixel = out + 3 * (x + k);
        const uint8_t* source = (above >> k) & 1 ? bgr : pixel;
        uint8_t copy[3];
        std::memcpy(copy, source, 3);
        std::memcpy(pixel, copy, 3);
      }
    }
#endif
    for (; x < count; ++x)
      if (values[x] > kMaskThreshold) std::memcpy(out + 3 * x, bgr, 3);
  }

  // The same pixels as `mark`, as 255 in an 8-bit mask of one instance. Only tools that look at
  // single instances ask for these, so the channel's path does not pay for them.
  static void mark_instance(const float* values, int count, uint8_t* out) {
    for (int x = 0; x < count; ++x)
      if (values[x] > kMaskThreshold) out[x] = 255;
  }

  void paint_near_box(int x1, int y1, int x2, int y2, const float* coefficients,
                      const uint8_t bgr[3], cv::Mat& image, cv::Mat* instance) {
    // Prototype rectangle [left, right) x [top, bottom) to resize (see the top of the file).
    const int align = kx_ >= 32 ? 1 : 32 / kx_;
    const int tail = (32 + kx_ - 1) / kx_;
    const int left = x1 >= 2 ? (x1 - 2) / align * align : 0;
    const int right = static_cast<int>(std::min<int64_t>(pw_, int64_t{x2} + 2 + tail));
    const int top = std::max(0, y1 - 2), bottom = std::min(ph_, y2 + 2);
    const int cols = right - left, rows = bottom - top;

    scratch_.crop.assign(static_cast<size_t>(cols) * rows, 0.0f);
    product(x1, y1, x2, y2, coefficients, scratch_.crop.data(), cols, left, top);
    const cv::Mat crop(rows, cols, CV_32F, scratch_.crop.data());
    scratch_.resized.resize(static_cast<size_t>(cols) * kx_ * rows * ky_);
    cv::Mat resized(rows * ky_, cols * kx_, CV_32F, scratch_.resized.data());
    cv::resize(crop, resized, resized.size(), 0, 0, cv::INTER_LINEAR);

    // Resized pixels whose source cells touch the box; all others are exactly 0.
    const int x_begin = std::max(0, kx_ * (x1 - 1));
    const int x_end =
        static_cast<int>(std::min<int64_t>(input_.resized_width, int64_t{kx_} * (x2 + 1)));
    const int y_begin = std::max(0, ky_ * (y1 - 1));
    const int y_end =
        static_cast<int>(std::min<int64_t>(input_.resized_height, int64_t{ky_} * (y2 + 1)));
    for (int y = y_begin; y < y_end; ++y) {
      const float* values = resized.ptr<float>(y - ky_ * top) + (x_begin - kx_ * left);
      mark(values, x_end - x_begin, image.ptr<uint8_t>(y) + 3 * x_begin, bgr);
      if (instance != nullptr)
        mark_instance(values, x_end - x_begin, instance->ptr<uint8_t>(y) + x_begin);
    }
  }

  void paint_whole(int x1, int y1, int x2, int y2, const float* coefficients, const uint8_t bgr[3],
                   cv::Mat& image, cv::Mat* instance) {
    scratch_.crop.assign(static_cast<size_t>(pw_) * ph_, 0.0f);
    product(x1, y1, x2, y2, coefficients, scratch_.crop.data(), pw_, 0, 0);
    const cv::Mat crop(ph_, pw_, CV_32F, scratch_.crop.data());
    scratch_.resized.resize(static_cast<size_t>(input_.input_width) * input_.input_height);
    cv::Mat resized(input_.input_height, input_.input_width, CV_32F, scratch_.resized.data());
    cv::resize(crop, resized, resized.size(), 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < input_.resized_height; ++y) {
      mark(resized.ptr<float>(y), input_.resized_width, image.ptr<uint8_t>(y), bgr);
      if (instance != nullptr)
        mark_instance(resized.ptr<float>(y), input_.resized_width, instance->ptr<uint8_t>(y));
    }
  }

  const float* prototypes_;
  const int ph_, pw_;
  const InputPlacement& input_;
  const int kx_, ky_;  // power-of-two scale factors, 0 when not one
  Scratch& scratch_;
};

}  // namespace

std::vector<Detection> decode_yolo26(const std::vector<qz_runner_tensor_t>& outputs,
                                     const InputPlacement& input, cv::Mat& mask,
                                     std::vector<cv::Mat>* instances) {
  require(outputs.size() == 10, "YOLO26 seg requires 10 output tensors");
  Scratch& s = scratch();
  std::vector<Cell>& cells = s.cells;
  cells.clear();
  for (int h = 0; h < 3; ++h) decode_head(outputs, h, input, cells);

  // Rank by score; equal scores keep decode order, so the result never depends on the sort.
  const auto ranked = [](const Cell& a, const Cell& b) {
    return a.detection.score > b.detection.score ||
           (a.detection.score == b.detection.score && a.order < b.order);
  };
  if (cells.size() > kPreSuppression) {
    std::nth_element(cells.begin(), cells.begin() + kPreSuppression, cells.end(), ranked);
    cells.resize(kPreSuppression);
  }
  std::sort(cells.begin(), cells.end(), ranked);

  std::vector<const Cell*>& kept = s.kept;
  kept.clear();
  for (const Cell& cell : cells) {
    const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const Cell* k) {
      return k->detection.class_id == cell.detection.class_id &&
             suppresses(k->detection, cell.detection);
    });
    if (suppressed) continue;
    kept.push_back(&cell);
    if (kept.size() == kMaxDetections) break;
  }

  const qz_runner_tensor_t& prototypes = outputs[9];
  require(prototypes.shape.size() == 4 && prototypes.shape[1] == kCoefficients,
          "Seg proto must be NCHW");
  const uint64_t ph = prototypes.shape[2], pw = prototypes.shape[3];
  require(holds(prototypes, ph * pw, kCoefficients * sizeof(float)), "Proto bytes");
  // The placed frame lies inside the input (the model wrapper makes it so).
  require(input.resized_width >= 0 && input.resized_width <= input.input_width &&
              input.resized_height >= 0 && input.resized_height <= input.input_height,
          "Seg placement");
  // Without prototype cells every box maps to an empty rectangle. Otherwise both sides are
  // below 2^24: the byte size above bounds their product.
  if (ph == 0 || pw == 0) kept.clear();

  cv::Mat image(input.resized_height, input.resized_width, CV_8UC3, cv::Scalar::all(0));
  std::vector<Detection> detections;
  detections.reserve(kept.size());
  MaskPainter painter(static_cast<const float*>(prototypes.host_addr), static_cast<int>(ph),
                      static_cast<int>(pw), input, s);
  std::vector<cv::Mat> own;
  for (const Cell* k : kept) {
    cv::Mat instance;
    if (instances != nullptr)
      instance = cv::Mat::zeros(input.resized_height, input.resized_width, CV_8UC1);
    if (!painter.paint(k->detection, k->coefficients, image,
                       instances != nullptr ? &instance : nullptr))
      continue;
    if (instances != nullptr) own.push_back(instance);
    Detection d = k->detection;
    d.x1 /= input.scale;
    d.y1 /= input.scale;
    d.x2 /= input.scale;
    d.y2 /= input.scale;
    detections.push_back(d);
  }
  mask = image;
  if (instances != nullptr) *instances = std::move(own);
  return detections;
}

}  // namespace trelvo
