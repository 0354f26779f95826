/*
 * Turns the ten output tensors of a YOLO26 segmentation model into detections in frame pixels and
 * a colour mask of the frame's footprint. Outputs 0 to 8 are three heads of box, class and
 * coefficient tensors, and output 9 holds the prototypes that the coefficients weigh. Cells above
 * the logit threshold become candidates, which are ranked, cut to 300 and thinned per class to at
 * most 30. Each survivor's mask is then summed, cropped, enlarged and painted. Each tensor's shape
 * and byte size are checked before its data is read, because the loops index raw pointers without
 * further bounds checks.
 */
#include "yolo26_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "drawing.h"
#include "require.h"

namespace trelvo::reference {
namespace {

using qzpipeline::ai::Detection;

// One decoded cell of a head: its detection (box in model-input pixels, track_id -1) and its 32
// mask coefficients.
struct Candidate {
  Detection detection;
  std::vector<float> coefficients;
};

// The limit applies to the raw logit, so a rejected cell costs no exponential. Building it from
// its bits fixes the exact float, and memcpy reinterprets them without breaking the aliasing
// rules.
float threshold() {
  const uint32_t bits = 0xBF58E882u;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A null address counts as size 0, so such a tensor passes only where no bytes are expected. The
// match is exact, so a larger buffer is refused as well.
bool byte_size_is(const qz_runner_tensor_t& t, uint64_t bytes) {
  const int64_t size = t.host_addr != nullptr ? t.size : 0;
  return bytes <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) &&
         size == static_cast<int64_t>(bytes);
}

// Maps an input-pixel edge to a prototype cell, rounding toward zero: edge 101 with 160 cells over
// 640 pixels gives 25.25, so 25. Clamping comes before the cast because converting an infinite or
// huge float to int is undefined. The result may equal the cell count, which suits an exclusive
// right or bottom edge.
int to_cell(float edge, uint64_t cells, int32_t input_size) {
  const float v = std::trunc(static_cast<float>(cells) * edge / static_cast<float>(input_size));
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, 0.0f, static_cast<float>(cells)));
}

}  // namespace

std::vector<Detection> decode_yolo26(const std::vector<qz_runner_tensor_t>& outputs,
                                     const InputPlacement& input, cv::Mat& mask) {
  // 1. Ten outputs.
  require(outputs.size() == 10, "YOLO26 seg requires 10 output tensors");

  // 2. Heads: checks, then every cell.
  std::vector<Candidate> candidates;
  for (int h = 0; h < 3; ++h) {
    const qz_runner_tensor_t& box_t = outputs[3 * h];
    const qz_runner_tensor_t& cls_t = outputs[3 * h + 1];
    const qz_runner_tensor_t& coef_t = outputs[3 * h + 2];
    require(box_t.shape.size() == 4 && box_t.shape[3] == 4 && cls_t.shape.size() == 4 &&
                cls_t.shape[3] == 80 && coef_t.shape.size() == 4 && coef_t.shape[3] == 32,
            "Unexpected seg head layout");
    // Strides are 8, 16 and 32, so a 640x640 input needs grids of 80, 40 and 20 cells a side. The
    // product must match exactly, so an input side that is no multiple of 32 fails.
    const uint64_t stride = 8u << h;
    const uint64_t gh = box_t.shape[1], gw = box_t.shape[2];
    require(static_cast<int64_t>(gh * stride) == input.input_height &&
                static_cast<int64_t>(gw * stride) == input.input_width,
            "Seg head grid");
    const uint64_t n = gh * gw;
    // Bytes per cell are 4, 80 and 32 floats of 4 bytes each. The grid comes from the box tensor,
    // and the other two are tied to it through these sizes.
    require(n <= (1u << 27) && byte_size_is(box_t, n * 16) && byte_size_is(cls_t, n * 320) &&
                byte_size_is(coef_t, n * 128),
            "Seg tensor byte size");
    const float* boxes = static_cast<const float*>(box_t.host_addr);
    const float* logits = static_cast<const float*>(cls_t.host_addr);
    const float* coefficients = static_cast<const float*>(coef_t.host_addr);
    for (uint64_t i = 0; i < n; ++i) {
      // The first largest logit; not-a-number never wins.
      int best_class = 0;
      float best = -std::numeric_limits<float>::infinity();
      for (int c = 0; c < 80; ++c) {
        if (logits[i * 80 + c] > best) {
          best = logits[i * 80 + c];
          best_class = c;
        }
      }
      // A cell whose logits are all not-a-number still has best at minus infinity and is dropped
      // here, so no such score reaches the sort.
      if (best < threshold()) continue;
      const uint64_t row = i / gw, col = i % gw;
      const float cx = static_cast<float>(col) + 0.5f, cy = static_cast<float>(row) + 0.5f;
      const float s = static_cast<float>(stride);
      const float* d = boxes + i * 4;
      Candidate candidate;
      // The four values are distances from the cell centre to the left, top, right and bottom
      // edges, in cells. At stride 16, column 10 with d[0] = 2.5 and d[2] = 1.5 gives x1 = 128 and
      // x2 = 192.
      candidate.detection.x1 = (cx - d[0]) * s;
      candidate.detection.y1 = (cy - d[1]) * s;
      candidate.detection.x2 = (cx + d[2]) * s;
      candidate.detection.y2 = (cy + d[3]) * s;
      candidate.detection.score = 1.0f / (1.0f + std::exp(-best));
      candidate.detection.class_id = best_class;
      candidate.detection.track_id = -1;
      candidate.coefficients.assign(coefficients + i * 32, coefficients + i * 32 + 32);
      candidates.push_back(candidate);
    }
  }

  // 3. Rank (equal scores in decode order), keep 300.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.detection.score > b.detection.score; });
  // The cut comes before suppression, so overlapping duplicates also use up places among the 300.
  if (candidates.size() > 300) candidates.resize(300);

  // 4. Greedy per-class suppression, at most 30 kept.
  std::vector<Candidate> kept;
  // Candidates arrive best first, so each is compared only with kept ones that rank at least as
  // high. A dropped box suppresses nothing itself.
  for (const Candidate& c : candidates) {
    bool dropped = false;
    for (const Candidate& k : kept) {
      if (k.detection.class_id != c.detection.class_id) continue;
      const Detection& a = k.detection;
      const Detection& b = c.detection;
      const float ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
      if (!(ih > 0.0f)) continue;
      const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
      const float inter = iw * ih;
      const float uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
      // Two 100x100 boxes shifted by 10 pixels share 9000 of 11000, about 0.82, and the later one
      // goes. Shifted by 20 they share 8000 of 12000, about 0.67, and both stay.
      if (uni > 0.0f && inter / uni > 0.7f) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    kept.push_back(c);
    if (kept.size() == 30) break;
  }

  // 5. Prototypes.
  const qz_runner_tensor_t& proto_t = outputs[9];
  require(proto_t.shape.size() == 4 && proto_t.shape[1] == 32, "Seg proto must be NCHW");
  const uint64_t ph = proto_t.shape[2], pw = proto_t.shape[3];
  // Each prototype cell has 32 floats, hence 128 bytes. The prototypes are checked even when no
  // candidate was kept.
  require(ph * pw <= (1u << 24) && byte_size_is(proto_t, ph * pw * 128), "Proto bytes");
  require(input.resized_width >= 0 && input.resized_width <= input.input_width &&
              input.resized_height >= 0 && input.resized_height <= input.input_height,
          "Seg placement");
  const float* prototypes = static_cast<const float*>(proto_t.host_addr);
  const size_t plane = ph * pw;

  // 6. Black image of the frame's footprint.
  cv::Mat image(input.resized_height, input.resized_width, CV_8UC3, cv::Scalar::all(0));

  // 7. Every kept candidate.
  std::vector<Detection> detections;
  // Painting follows rank, so where masks overlap the lower-scoring instance ends up on top.
  for (const Candidate& k : kept) {
    if (plane == 0) continue;  // every box is empty in prototype cells
    cv::Mat m(1, static_cast<int>(plane), CV_32F, cv::Scalar(0));
    float* mp = m.ptr<float>();
    for (int c = 0; c < 32; ++c)
      for (size_t j = 0; j < plane; ++j) mp[j] += k.coefficients[c] * prototypes[c * plane + j];
    m = m.reshape(1, static_cast<int>(ph));

    const Detection& d = k.detection;
    const int x1p = to_cell(d.x1, pw, input.input_width);
    const int y1p = to_cell(d.y1, ph, input.input_height);
    const int x2p = to_cell(d.x2, pw, input.input_width);
    const int y2p = to_cell(d.y2, ph, input.input_height);
    // A box can vanish in prototype cells: pixels 100 to 103 both map to cell 25 in the example
    // above. Such a candidate is left out of the detections as well as the mask.
    if (x1p >= x2p || y1p >= y2p) continue;

    // Cells outside the box stay zero, so the interpolation falls off across the box border.
    cv::Mat crop(static_cast<int>(ph), static_cast<int>(pw), CV_32F, cv::Scalar(0));
    const cv::Rect box(x1p, y1p, x2p - x1p, y2p - y1p);
    m(box).copyTo(crop(box));
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(input.input_width, input.input_height), 0, 0,
               cv::INTER_LINEAR);
    cv::Mat marked;
    // The footprint sits at the input's top left corner, and the placement check keeps this
    // rectangle inside the resized plane. The limit applies to the interpolated sum itself, with
    // no sigmoid, and exactly 0.5 stays unmarked.
    cv::compare(resized(cv::Rect(0, 0, input.resized_width, input.resized_height)), 0.5, marked,
                cv::CMP_GT);
    image.setTo(color(d.class_id), marked);

    Detection out = d;
    // Back to frame pixels: at scale 1/3, x1 = 128 becomes 384. No padding is subtracted, and the
    // mask keeps the input's scale.
    out.x1 /= input.scale;
    out.y1 /= input.scale;
    out.x2 /= input.scale;
    out.y2 /= input.scale;
    detections.push_back(out);
  }

  // 8. Result.
  mask = image;
  return detections;
}

}  // namespace trelvo::reference
