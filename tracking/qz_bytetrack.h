// Tracker facade owned by a channel: turns one frame's detections into tracked objects with
// stable identities (one association core per class behind the C interface), optionally
// smoothing every track's box over time. Also hands out a stable display colour per identity.
// A ByteTrack is used by one thread at a time (the channel's AI thread); ColorForTrackId is pure
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "bytetrack.h"
#include "detection.h"

namespace qzpipeline {
namespace tracking {

struct ByteTrackOptions {
  int fps = 0;             // frame rate of the analysed stream; <= 0 means 30
  int buffer_frames = 0;   // frames (at 30 fps) a lost track is held; <= 0 means 30
  float min_score = 0.0f;  // detections scoring lower are not tracked
  bool smoothing = false;  // smooth the output boxes over time
};

struct TrackedObject {
  float x1 = 0;           // left edge, pixels
  float y1 = 0;           // top edge
  float x2 = 0;           // right edge
  float y2 = 0;           // bottom edge
  float score = 0;        // score of the detection last matched to the track
  int32_t class_id = -1;  // object class
  int64_t track_id = 0;   // track identity (>= 1)
};

// One-dimensional constant-velocity Kalman filter; all zero until its first step.
struct Kf1 {
  float value = 0;     // filtered value
  float velocity = 0;  // per frame
  float p00 = 0;       // covariance entries
  float p01 = 0;
  float p10 = 0;
  float p11 = 0;
  bool initialized = false;  // false until the first measurement

  // Feeds measurement z with process noise q and measurement noise r; returns the new value.
  float step(float z, float q, float r);
};

// Smoothing state of one track; all zero when created.
struct BoxKf {
  Kf1 filters[4];         // x1, y1, x2, y2
  int64_t last_seen = 0;  // frame_index of the last update
};

struct SmoothState {
  std::unordered_map<int64_t, BoxKf> boxes;  // per track identity
  int64_t frame_index = 0;                   // Update calls with smoothing so far
  int max_idle_frames = 300;                 // entries unseen for longer are dropped
  float process_noise = 1.0f;                // q of every Kf1 step
  float measurement_noise = 20.0f;           // r of every Kf1 step
};

class ByteTrack {
 public:
  explicit ByteTrack(const ByteTrackOptions& options);
  ~ByteTrack();
  ByteTrack(const ByteTrack&) = delete;
  ByteTrack& operator=(const ByteTrack&) = delete;

  // Tracks one frame. Detections below min_score are ignored, and so are those whose corners or
  // score are not finite or whose box does not pass bytetrack_object_valid (beyond +-1e6
  // pixels); at most 64 of the rest are taken, in order. Returns the confirmed tracks, ascending
  // class, then in the tracker's order.
  std::vector<TrackedObject> Update(const std::vector<ai::Detection>& detections);

  // Stable, bright colour 0x00RRGGBB for an identity (only its low 32 bits count).
  static uint32_t ColorForTrackId(uint64_t track_id);

  // Smoothing state, or null when smoothing is off. Valid while this object lives.
  const SmoothState* smoothing_state() const { return smooth.get(); }

 private:
  ByteTrackOptions options;             // as passed in
  bytetrack_handle_t* handle;           // owned; released by the destructor
  std::unique_ptr<SmoothState> smooth;  // present only with options.smoothing
};

}  // namespace tracking
}  // namespace qzpipeline
