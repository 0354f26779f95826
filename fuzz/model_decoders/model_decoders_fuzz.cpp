// Fuzz target: the YOLO26 segmentation decoder and the depth decoder on arbitrary output
// tensors: counts, shapes and bytes.
//
// The tensors are what a model file declares, so everything about them is outside input; the
// placement is the application's own, computed for a 1920x1080 frame the way the model
// wrapper computes it. Each tensor's byte size matches its host buffer (the runner allocates
// the buffer from the size it reports); whether size and shape agree is the decoder's to check.
//
// Input: byte 0 picks the decoder (bit 0) and the model input size; byte 1 the tensor count;
// then per tensor one byte choosing the nominal shape or a rank and dimensions from the
// following bytes. The remaining bytes become the values: each byte one float, from a palette
// of special values (zero, ones, the score threshold, NaN, infinities, huge) or a small number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

#include "depth_decoder.h"
#include "yolo26_decoder.h"

namespace {

using trelvo::InputPlacement;

// Most float values one input may ask for across all its tensors.
constexpr uint64_t kMaxValues = uint64_t{1} << 21;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

float value_of(uint8_t b) {
  static const float palette[] = {0.0f,
                                  1.0f,
                                  -1.0f,
                                  -0.8472978f,
                                  5.0f,
                                  -10.0f,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  3.0e38f,
                                  -3.0e38f,
                                  1e-40f,
                                  0.5f,
                                  2.0f,
                                  100.0f,
                                  -0.0f};
  if (b < 16) return palette[b];
  return static_cast<float>(static_cast<int>(b) - 136) / 8.0f;
}

// The placement of a 1920x1080 frame in a width x height input, as the model wrapper makes it.
InputPlacement place(int32_t width, int32_t height, bool centred) {
  InputPlacement p;
  p.input_width = width;
  p.input_height = height;
  p.scale = std::min(static_cast<float>(width) / 1920.0f, static_cast<float>(height) / 1080.0f);
  if (centred) {
    p.resized_width = static_cast<int32_t>(std::lround(1920.0f * p.scale));
    p.resized_height = static_cast<int32_t>(std::lround(1080.0f * p.scale));
    p.pad_x = (width - p.resized_width) / 2;
    p.pad_y = (height - p.resized_height) / 2;
  } else {
    p.resized_width = static_cast<int32_t>(1920.0f * p.scale);
    p.resized_height = static_cast<int32_t>(1080.0f * p.scale);
  }
  return p;
}

// The shape tensor `i` of a well-formed model of this kind would have.
std::vector<uint32_t> nominal(bool seg, size_t i, int32_t width, int32_t height) {
  if (!seg) return {1, 1, static_cast<uint32_t>(height / 2), static_cast<uint32_t>(width / 2)};
  if (i >= 9) return {1, 32, static_cast<uint32_t>(height / 4), static_cast<uint32_t>(width / 4)};
  const uint32_t stride = 8u << (i / 3);
  const uint32_t last[] = {4, 80, 32};
  return {1, static_cast<uint32_t>(height) / stride, static_cast<uint32_t>(width) / stride,
          last[i % 3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t head = in.byte();
  const bool seg = (head & 1) == 0;
  // Inputs of 32 to 256 pixels a side in steps of 32 (a seg model's grid needs multiples of 32).
  const int32_t width = 32 * (1 + ((head >> 1) & 7));
  const int32_t height = 32 * (1 + ((head >> 4) & 7));
  const uint8_t count_byte = in.byte();
  const size_t count = count_byte < 200 ? (seg ? 10 : 1) : count_byte % 13;

  std::vector<qz_runner_tensor_t> outputs(count);
  std::vector<std::vector<float>> buffers(count);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    qz_runner_tensor_t& t = outputs[i];
    t.index = static_cast<int32_t>(i);
    const uint8_t how = in.byte();
    if (how < 160) {
      t.shape = nominal(seg, i, width, height);
      if (how >= 128) t.shape[how % t.shape.size()] = in.byte();  // one dimension changed
    } else {
      const size_t rank = how % 6;
      for (size_t d = 0; d < rank; ++d) t.shape.push_back(in.byte() % 80);
    }
    // The buffer holds what the shape says, or a few floats less or more (a runner reporting a
    // size that disagrees with its shape), or nothing at all.
    uint64_t elements = 1;
    for (uint32_t d : t.shape) elements = std::min<uint64_t>(elements * d, kMaxValues + 1);
    const uint8_t fit = in.byte();
    if (fit >= 250) elements = elements + (fit - 252);  // -2 .. +3
    if (fit == 249) elements = 0;
    if (elements > kMaxValues || total + elements > kMaxValues) return 0;
    total += elements;
    buffers[i].resize(elements);
    t.size = static_cast<int32_t>(elements * sizeof(float));
    t.host_addr = fit == 248 ? nullptr : buffers[i].data();
  }
  // Values: the rest of the input, repeated over every buffer.
  const size_t values_at = in.at;
  size_t k = 0;
  for (auto& buffer : buffers) {
    for (float& v : buffer) {
      v = values_at < size ? value_of(data[values_at + k % (size - values_at)]) : 0.0f;
      ++k;
    }
  }

  const InputPlacement placement = place(width, height, !seg);
  try {
    if (seg) {
      cv::Mat mask;
      const auto detections = trelvo::decode_yolo26(outputs, placement, mask);
      if (detections.size() > 30) std::abort();
      if (mask.rows != placement.resized_height || mask.cols != placement.resized_width ||
          mask.type() != CV_8UC3) {
        std::abort();
      }
      for (const auto& d : detections) {
        if (!std::isfinite(d.score) || d.track_id != -1) std::abort();
      }
    } else {
      const cv::Mat picture = trelvo::decode_depth(outputs, placement);
      if (picture.empty() || picture.type() != CV_8UC3) std::abort();
    }
  } catch (const std::runtime_error&) {
    // A layout the decoder refuses: the channel ends with its error line.
  }
  return 0;
}
