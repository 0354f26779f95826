#include "BYTETracker.h"

#include <algorithm>
#include <climits>
#include <utility>

BYTETracker::BYTETracker(int fps, int buffer_frames) {
  high_score_threshold = 0.35f;
  new_track_threshold = 0.6f;
  first_match_threshold = 0.8f;
  frame_count = 0;
  // Clamped only so that absurd arguments cannot overflow the conversion.
  const double frames = fps / 30.0 * buffer_frames;
  max_lost_frames = static_cast<int>(
      std::clamp(frames, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

BYTETracker::~BYTETracker() = default;

std::vector<STrack> BYTETracker::update(const track_object_t* objects, int count) {
  frame_count++;
  const int frame = frame_count;

  // The working lists live in scratch_ for their storage only; they start the frame empty.
  std::vector<STrack>& activated_stracks = scratch_.activated;
  std::vector<STrack>& refind_stracks = scratch_.refind;
  std::vector<STrack>& removed_stracks = scratch_.removed;
  std::vector<STrack>& lost_stracks = scratch_.lost;
  std::vector<STrack>& detections = scratch_.detections;
  std::vector<STrack>& detections_low = scratch_.detections_low;
  std::vector<STrack>& detections_cp = scratch_.detections_cp;
  std::vector<STrack>& tracked_stracks_swap = scratch_.tracked_swap;
  std::vector<STrack>& resa = scratch_.resa;
  std::vector<STrack>& resb = scratch_.resb;
  std::vector<STrack*>& unconfirmed = scratch_.unconfirmed;
  std::vector<STrack*>& confirmed = scratch_.confirmed;
  std::vector<STrack*>& r_tracked_stracks = scratch_.r_tracked;
  scratch_.clear();

  for (int i = 0; i < count; i++) {
    const track_object_t& object = objects[i];
    TrackBox tlbr_;
    tlbr_[0] = object.box[0];
    tlbr_[1] = object.box[1];
    tlbr_[2] = object.box[0] + object.box[2];
    tlbr_[3] = object.box[1] + object.box[3];

    STrack strack(STrack::tlbr_to_tlwh(tlbr_), object.score, object.user_data);
    if (object.score >= high_score_threshold) {
      detections.push_back(strack);
    } else {
      detections_low.push_back(strack);
    }
  }

  // Tracks started in an earlier frame but not yet matched again stay unconfirmed.
  for (STrack& track : tracked) {
    if (!track.activated) {
      unconfirmed.push_back(&track);
    } else {
      confirmed.push_back(&track);
    }
  }

  // First association: confirmed and lost tracks, predicted, against the confident detections.
  std::vector<STrack*> strack_pool = joint_stracks(confirmed, lost);
  STrack::multi_predict(strack_pool, kalman);

  std::vector<std::vector<float>> dists;
  int dist_size = 0, dist_size_size = 0;
  dists = iou_distance(strack_pool, detections, dist_size, dist_size_size);

  std::vector<std::vector<int>> matches;
  std::vector<int> u_track, u_detection;
  linear_assignment(dists, dist_size, dist_size_size, first_match_threshold, matches, u_track,
                    u_detection);

  for (const std::vector<int>& match : matches) {
    STrack* track = strack_pool[match[0]];
    STrack* det = &detections[match[1]];
    if (track->state == STrackState::Tracked) {
      track->update(*det, frame);
      activated_stracks.push_back(*track);
    } else {
      track->re_activate(*det, frame, false);
      refind_stracks.push_back(*track);
    }
  }

  // Second association: tracks still unmatched against the weak detections.
  for (int i : u_detection) detections_cp.push_back(detections[i]);
  detections.swap(detections_low);

  // Lost tracks take no part: a weak detection is not enough to bring one back.
  for (int i : u_track) {
    if (strack_pool[i]->state == STrackState::Tracked) {
      r_tracked_stracks.push_back(strack_pool[i]);
    }
  }

  dists.clear();
  dists = iou_distance(r_tracked_stracks, detections, dist_size, dist_size_size);

  matches.clear();
  u_track.clear();
  u_detection.clear();
  linear_assignment(dists, dist_size, dist_size_size, 0.5f, matches, u_track, u_detection);

  for (const std::vector<int>& match : matches) {
    STrack* track = r_tracked_stracks[match[0]];
    STrack* det = &detections[match[1]];
    if (track->state == STrackState::Tracked) {
      track->update(*det, frame);
      activated_stracks.push_back(*track);
    } else {
      track->re_activate(*det, frame, false);
      refind_stracks.push_back(*track);
    }
  }

  for (int i : u_track) {
    STrack* track = r_tracked_stracks[i];
    if (track->state != STrackState::Lost) {
      track->mark_lost();
      lost_stracks.push_back(*track);
    }
  }

  // Unconfirmed tracks (usually started in the previous frame) get the leftover high-score
  // detections; one that finds none is dropped at once.
  detections.swap(detections_cp);

  dists.clear();
  dists = iou_distance(unconfirmed, detections, dist_size, dist_size_size);

  matches.clear();
  std::vector<int> u_unconfirmed;
  u_detection.clear();
  linear_assignment(dists, dist_size, dist_size_size, 0.7f, matches, u_unconfirmed, u_detection);

  for (const std::vector<int>& match : matches) {
    unconfirmed[match[0]]->update(detections[match[1]], frame);
    activated_stracks.push_back(*unconfirmed[match[0]]);
  }

  for (int i : u_unconfirmed) {
    STrack* track = unconfirmed[i];
    track->mark_removed();
    removed_stracks.push_back(*track);
  }

  // Confident detections nobody took start tracks.
  for (int i : u_detection) {
    STrack* track = &detections[i];
    if (track->score < new_track_threshold) continue;
    track->activate(kalman, frame);
    activated_stracks.push_back(*track);
  }

  // Lost tracks unseen for longer than the buffer are dropped.
  for (STrack& track : lost) {
    if (frame - track.end_frame() > max_lost_frames) {
      track.mark_removed();
      removed_stracks.push_back(track);
    }
  }

  // Rebuild the lists: tracks still followed, plus this frame's confirmed and recovered ones; the
  // lost ones without those and the removed ones; then drop near-duplicates between the two.
  for (STrack& track : tracked) {
    if (track.state == STrackState::Tracked) tracked_stracks_swap.push_back(track);
  }
  tracked.swap(tracked_stracks_swap);

  // Each step below builds its result in a spare list and swaps it in, so the lists keep their
  // storage from frame to frame.
  std::vector<STrack>& spare = tracked_stracks_swap;
  join_into(tracked, activated_stracks, spare);
  tracked.swap(spare);
  join_into(tracked, refind_stracks, spare);
  tracked.swap(spare);

  subtract_into(lost, tracked, spare);
  lost.swap(spare);
  for (STrack& track : lost_stracks) lost.push_back(track);
  subtract_into(lost, removed_stracks, spare);
  lost.swap(spare);

  remove_duplicate_stracks(resa, resb, tracked, lost);

  tracked.swap(resa);
  lost.swap(resb);

  std::vector<STrack> output_stracks;
  output_stracks.reserve(static_cast<size_t>(
      std::count_if(tracked.begin(), tracked.end(), [](const STrack& t) { return t.activated; })));
  for (STrack& track : tracked) {
    if (track.activated) output_stracks.push_back(track);
  }
  return output_stracks;
}
