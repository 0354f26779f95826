// Association core for one object class: predicts the existing tracks, matches them to the
// frame's detections in three IoU steps (high-confidence detections, low-confidence detections,
// unconfirmed tracks), starts new tracks and ages out lost ones.
// Not thread-safe: one thread at a time per instance. Identities come from STrack's process-wide
// atomic counter, so several instances may run on different threads.
#pragma once

#include <initializer_list>
#include <vector>

#include "STrack.h"
#include "bytetrack.h"
#include "kalmanFilter.h"

class BYTETracker {
 public:
  // max_lost_frames = fps / 30 * buffer_frames, truncated.
  BYTETracker(int fps = 30, int buffer_frames = 30);
  ~BYTETracker();

  // One frame of this class. objects must hold count records (count <= 0: no detections); only
  // their box, score and user_data are read. Returns copies of the confirmed tracks.
  std::vector<STrack> update(const track_object_t* objects, int count);

  // Minimum-cost matching of rows (tracks) to columns (detections) that never pairs a cost above
  // thresh. n_rows and n_cols give the sizes even when cost is empty. Results are appended.
  static void linear_assignment(std::vector<std::vector<float>>& cost_matrix, int cost_matrix_size,
                                int cost_matrix_size_size, float thresh,
                                std::vector<std::vector<int>>& matches,
                                std::vector<int>& unmatched_a, std::vector<int>& unmatched_b);
  // Pads cost to a square problem (when extend_cost) and solves it. Returns the assignment's
  // total cost when return_cost, else 0; 0 and all -1 results on failure.
  static double lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                      std::vector<int>& colsol, bool extend_cost = false,
                      float cost_limit = 9223372036854775807.0f, bool return_cost = true);

  static std::vector<STrack*> joint_stracks(std::vector<STrack*>& tlista,
                                            std::vector<STrack>& tlistb);
  static std::vector<STrack> joint_stracks(std::vector<STrack>& tlista,
                                           std::vector<STrack>& tlistb);
  static std::vector<STrack> sub_stracks(std::vector<STrack>& tlista, std::vector<STrack>& tlistb);
  static void remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb,
                                       std::vector<STrack>& stracksa,
                                       std::vector<STrack>& stracksb);
  static std::vector<std::vector<float>> ious(std::vector<TrackBox>& atlbrs,
                                              std::vector<TrackBox>& btlbrs);
  static std::vector<std::vector<float>> iou_distance(std::vector<STrack*>& atracks,
                                                      std::vector<STrack>& btracks, int& dist_size,
                                                      int& dist_size_size);
  static std::vector<std::vector<float>> iou_distance(std::vector<STrack>& atracks,
                                                      std::vector<STrack>& btracks);

  float high_score_threshold;        // detections at or above are high-confidence
  float new_track_threshold;         // an unmatched detection starts a track at or above this
  float first_match_threshold;       // cost cap of the first association
  int frame_count;                   // update calls so far (the current frame during update)
  int max_lost_frames;               // lost tracks older than this are removed
  std::vector<STrack> tracked;       // tracks in state Tracked, confirmed or not
  std::vector<STrack> lost;          // tracks in state Lost, ascending track_id
  byte_kalman::KalmanFilter kalman;  // shared predictor, copied into new tracks

 private:
  // joint_stracks and sub_stracks writing into `out` (emptied first) instead of a new list.
  static void join_into(std::vector<STrack>& tlista, std::vector<STrack>& tlistb,
                        std::vector<STrack>& out);
  static void subtract_into(std::vector<STrack>& tlista, std::vector<STrack>& tlistb,
                            std::vector<STrack>& out);

  // update's working lists, kept between frames for their storage only. A track is nearly 800
  // bytes and a busy frame copies a few hundred kilobytes of them between lists; allocating that
  // afresh every frame costs more than the copying, as the allocator keeps handing the memory
  // back to the system and faulting it in again.
  struct Scratch {
    std::vector<STrack> activated, refind, removed, lost, detections, detections_low, detections_cp,
        tracked_swap, resa, resb;
    std::vector<STrack*> unconfirmed, confirmed, r_tracked;

    // Empties every list, keeping its storage.
    void clear() {
      for (std::vector<STrack>* list :
           {&activated, &refind, &removed, &lost, &detections, &detections_low, &detections_cp,
            &tracked_swap, &resa, &resb}) {
        list->clear();
      }
      unconfirmed.clear();
      confirmed.clear();
      r_tracked.clear();
    }
  };
  Scratch scratch_;
};
