// One tracked object of the association core: box, score, lifecycle state, frame bookkeeping and
// its own Kalman state. Detections entering the tracker are wrapped as STracks in state New.
// Plain value type, copied freely between the tracker's lists; not thread-safe (one thread at a
// time per tracker). The only shared state is the process-wide identity counter, which is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "kalmanFilter.h"

// Four floats of one box, in tlwh, tlbr or xyah form (pixels).
using TrackBox = std::array<float, 4>;

enum class STrackState : int32_t { New = 0, Tracked = 1, Lost = 2, Removed = 3 };

class STrack {
 public:
  // tlwh: left, top, width, height of the detection. user_data is carried, never dereferenced.
  STrack(TrackBox tlwh_, float score, void* user_data);

  // Conversion into the Kalman measurement (centre x, centre y, width / height, height).
  // Heights below min_height (including zero, negative and NaN) count as min_height, so a
  // degenerate box gives a large but finite aspect ratio and a positive measurement noise
  // instead of filling the filter with infinities.
  TrackBox tlwh_to_xyah(TrackBox tlwh_tmp);
  TrackBox to_xyah();
  // Converts right/bottom into width/height in place and returns a copy.
  static TrackBox tlbr_to_tlwh(TrackBox& tlbr);
  static void multi_predict(std::vector<STrack*>& stracks,
                            byte_kalman::KalmanFilter& kalman_filter);
  void static_tlwh();
  void static_tlbr();
  void mark_lost();
  void mark_removed();
  static int next_id();
  int end_frame();

  // Starts the track: new identity, Kalman state from the input box. Only tracks started in
  // frame 1 are confirmed at once.
  void activate(byte_kalman::KalmanFilter& kalman_filter, int frame_id);
  // Brings a lost track back with its old identity (new_id hands out a fresh one).
  void re_activate(STrack& new_track, int frame_id, bool new_id = false);
  // Feeds a matched detection into the track and confirms it.
  void update(STrack& new_track, int frame_id);

  // Smallest height the Kalman measurement takes, in pixels.
  static constexpr float min_height = 1e-3f;

 public:
  bool activated;                    // confirmed; only confirmed tracks are reported
  int track_id;                      // identity, 0 until activation
  STrackState state;                 // lifecycle state
  TrackBox input_tlwh;               // box given at construction
  TrackBox tlwh;                     // current box (Kalman mean, or input_tlwh while New)
  TrackBox tlbr;                     // current box as corners
  int last_frame;                    // frame of the last (re-)activation or update
  int track_length;                  // updates since the last (re-)activation
  int first_frame;                   // frame of activation
  byte_kalman::KAL_MEAN mean;        // Kalman mean: xyah and velocities
  byte_kalman::KAL_COVA covariance;  // Kalman covariance
  float score;                       // score of the last detection fed in
  void* user_data;                   // caller's opaque value, not owned
  byte_kalman::KalmanFilter kalman;  // the track's own filter

 private:
  static std::atomic<int> _count;  // last identity handed out, process-wide
};
