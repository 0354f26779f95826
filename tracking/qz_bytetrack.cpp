/*
 * Filters one frame's detections into a fixed-size C frame, hands that to the tracker handle, and
 * turns the returned origin-and-size boxes back into corners. With smoothing on, each corner
 * coordinate then runs through its own Kalman filter, kept per track identity between calls, so
 * Update has to be called once per frame, in order, for velocities and idle ages to hold. Display
 * colours depend on the identity alone, which is hashed to a hue.
 */
#include "qz_bytetrack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace qzpipeline {
namespace tracking {

namespace {

// Mixes the bits so that neighbouring identities land on unrelated hues. Zero maps to zero, so
// identity 0 gets hue 0, red.
uint32_t Hash32(uint32_t h) {
  h ^= h >> 16;
  h *= 2146121005u;
  h ^= h >> 15;
  h *= 2221713035u;
  h ^= h >> 16;
  return h;
}

struct Rgb {
  uint8_t r;
  uint8_t g;
  uint8_t b;
};

// Needs channel + m within 0..1, which HsvToRgb ensures by clamping s and v. A sum of 0.95 gives
// 242.25, stored as 242.
uint8_t ToByte(float channel, float m) {
  return static_cast<uint8_t>(std::lround((channel + m) * 255.0f));
}

Rgb HsvToRgb(float h, float s, float v) {
  h = h - std::floor(h);
  s = std::clamp(s, 0.0f, 1.0f);
  v = std::clamp(v, 0.0f, 1.0f);
  const float c = v * s;
  const float h6 = h * 6.0f;
  // The channel that ramps within a sector: 0 at h6 = 0, c / 2 at 1.5, c at 1 and 0 again at 2.
  const float x = c * (1.0f - std::fabs(std::fmod(h6, 2.0f) - 1.0f));
  const float m = v - c;
  float r, g, b;
  if (h6 >= 0.0f && h6 < 1.0f) {
    r = c, g = x, b = 0;
  } else if (h6 < 2.0f) {
    r = x, g = c, b = 0;
  } else if (h6 < 3.0f) {
    r = 0, g = c, b = x;
  } else if (h6 < 4.0f) {
    r = 0, g = x, b = c;
  } else if (h6 < 5.0f) {
    r = x, g = 0, b = c;
  } else {
    r = c, g = 0, b = x;
  }
  return Rgb{ToByte(r, m), ToByte(g, m), ToByte(b, m)};
}

}  // namespace

float Kf1::step(float z, float q, float r) {
  if (!initialized) {
    value = z;
    velocity = 0;
    p00 = r;
    p11 = r;
    p01 = 0;
    p10 = 0;
    initialized = true;
    return z;
  }
  value = value + velocity;
  // Value and velocity errors add up over one predicted frame. Right after a first step with r =
  // 20, q = 1 gives 1 + 20 + 0 + 0 + 20 = 41, so k0 is 41 / 61.
  const float pp00 = q + (((p00 + p01) + p10) + p11);
  const float pp01 = p01 + p11;
  const float pp10 = p10 + p11;
  const float pp11 = q + p11;

  const float s = pp00 + r;
  const float k0 = pp00 / s;
  const float k1 = pp10 / s;
  const float y = z - value;

  value += k0 * y;
  velocity += k1 * y;

  p00 = (1 - k0) * pp00;
  p01 = (1 - k0) * pp01;
  p10 = pp10 - k1 * pp00;
  p11 = pp11 - k1 * pp01;
  return value;
}

ByteTrack::ByteTrack(const ByteTrackOptions& options_in) : options(options_in), handle(nullptr) {
  const int fps = options.fps > 0 ? options.fps : 30;
  const int buffer = options.buffer_frames > 0 ? options.buffer_frames : 30;
  handle = bytetracker_create(fps, buffer);
  if (options.smoothing) {
    smooth = std::make_unique<SmoothState>();
    // Ten seconds of frames, computed in 64 bits so that a huge fps cannot overflow before the
    // cap.
    const int64_t idle = std::max<int64_t>(1, static_cast<int64_t>(fps) * 10);
    smooth->max_idle_frames = static_cast<int>(std::min<int64_t>(idle, INT32_MAX));
  }
}

ByteTrack::~ByteTrack() {
  if (handle != nullptr) bytetracker_release(&handle);
  smooth.reset();
}

std::vector<TrackedObject> ByteTrack::Update(const std::vector<ai::Detection>& detections) {
  std::vector<TrackedObject> out;
  if (handle == nullptr) return out;

  track_frame_t frame;
  std::memset(&frame, 0, sizeof(frame));
  int taken = 0;
  for (const ai::Detection& d : detections) {
    if (taken >= BYTETRACK_MAX_OBJECTS) break;
    // Negated so that a NaN score, which fails every ordered comparison, is skipped as well.
    if (!(d.score >= options.min_score)) continue;
    track_object_t& object = frame.objects[taken];
    object.class_id = d.class_id;
    object.score = d.score;
    object.box[0] = d.x1;
    object.box[1] = d.y1;
    // std::max(0.0f, NaN) yields 0, so a NaN or -inf far corner would look like a valid empty box;
    // x2 and y2 are therefore checked separately below.
    object.box[2] = std::max(0.0f, d.x2 - d.x1);
    object.box[3] = std::max(0.0f, d.y2 - d.y1);
    object.track_id = 0;
    object.user_data = nullptr;
    // The C interface would drop a non-finite or absurdly large box anyway; rejecting it here
    // keeps it from taking one of the slots.
    if (!std::isfinite(d.x2) || !std::isfinite(d.y2) || !bytetrack_object_valid(&object)) {
      std::memset(&object, 0, sizeof(object));
      continue;
    }
    taken++;
  }
  frame.count = taken;

  bytetracker_track(handle, &frame);

  out.reserve(frame.result_count);
  for (int i = 0; i < frame.result_count; i++) {
    const track_object_t& result = frame.results[i];
    TrackedObject object;
    object.x1 = result.box[0];
    object.y1 = result.box[1];
    object.x2 = result.box[0] + result.box[2];
    object.y2 = result.box[1] + result.box[3];
    object.score = result.score;
    object.class_id = result.class_id;
    object.track_id = result.track_id;
    out.push_back(object);
  }

  if (smooth) {
    SmoothState& state = *smooth;
    state.frame_index += 1;
    for (TrackedObject& object : out) {
      BoxKf& box = state.boxes[object.track_id];  // a new entry starts all zero
      const float q = state.process_noise;
      const float r = state.measurement_noise;
      object.x1 = box.filters[0].step(object.x1, q, r);
      object.y1 = box.filters[1].step(object.y1, q, r);
      object.x2 = box.filters[2].step(object.x2, q, r);
      object.y2 = box.filters[3].step(object.y2, q, r);
      box.last_seen = state.frame_index;
    }
    // Runs after the filters, so tracks seen in this frame have age 0, and also on frames without
    // results, so entries still expire.
    for (auto it = state.boxes.begin(); it != state.boxes.end();) {
      if (state.frame_index - it->second.last_seen > state.max_idle_frames) {
        it = state.boxes.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

uint32_t ByteTrack::ColorForTrackId(uint64_t track_id) {
  const uint32_t h = Hash32(static_cast<uint32_t>(track_id & 0xffffffffu));
  const float hue = static_cast<float>(h % 360u) / 360.0f;
  const Rgb rgb = HsvToRgb(hue, 0.9f, 0.95f);
  return (static_cast<uint32_t>(rgb.r) << 16) | (static_cast<uint32_t>(rgb.g) << 8) | rgb.b;
}

}  // namespace tracking
}  // namespace qzpipeline
