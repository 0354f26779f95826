/*
 * Carries one track from raw detection to followed object: activate gives it an identity and a
 * filter state, then multi_predict moves it forward and update or re_activate corrects it with a
 * matched detection. From then on mean is the source of truth and the boxes are derived from it,
 * so each change of mean is followed by static_tlwh and then static_tlbr, which reads the former's
 * result.
 */
#include "STrack.h"

std::atomic<int> STrack::_count{0};

STrack::STrack(TrackBox tlwh_, float score_, void* user_data_) {
  input_tlwh = tlwh_;
  activated = false;
  track_id = 0;
  state = STrackState::New;
  // Needs state to be New already, as that selects the input box over the unset mean.
  static_tlwh();
  static_tlbr();
  last_frame = 0;
  track_length = 0;
  first_frame = 0;
  score = score_;
  user_data = user_data_;
}

void STrack::activate(byte_kalman::KalmanFilter& kalman_filter, int frame_id) {
  kalman = kalman_filter;
  track_id = next_id();

  const TrackBox xyah = tlwh_to_xyah(input_tlwh);
  byte_kalman::DETECTBOX xyah_box;
  xyah_box << xyah[0], xyah[1], xyah[2], xyah[3];
  const byte_kalman::KAL_DATA mc = kalman.initiate(xyah_box);
  mean = mc.first;
  covariance = mc.second;

  // Runs while state is still New, so the first reported box is exactly the detection's.
  static_tlwh();
  static_tlbr();

  track_length = 0;
  state = STrackState::Tracked;
  // Only tracks born in frame 1 are confirmed at once; others wait for update.
  activated = frame_id == 1;
  last_frame = frame_id;
  first_frame = frame_id;
}

void STrack::re_activate(STrack& new_track, int frame_id, bool new_id) {
  const TrackBox xyah = tlwh_to_xyah(new_track.tlwh);
  byte_kalman::DETECTBOX xyah_box;
  xyah_box << xyah[0], xyah[1], xyah[2], xyah[3];
  const byte_kalman::KAL_DATA mc = kalman.update(mean, covariance, xyah_box);
  mean = mc.first;
  covariance = mc.second;

  static_tlwh();
  static_tlbr();

  // Restarts the match count, while first_frame keeps the original start.
  track_length = 0;
  state = STrackState::Tracked;
  activated = true;
  last_frame = frame_id;
  score = new_track.score;
  if (new_id) track_id = next_id();
}

void STrack::update(STrack& new_track, int frame_id) {
  last_frame = frame_id;
  track_length++;

  const TrackBox xyah = tlwh_to_xyah(new_track.tlwh);
  byte_kalman::DETECTBOX xyah_box;
  xyah_box << xyah[0], xyah[1], xyah[2], xyah[3];
  const byte_kalman::KAL_DATA mc = kalman.update(mean, covariance, xyah_box);
  mean = mc.first;
  covariance = mc.second;

  static_tlwh();
  static_tlbr();

  state = STrackState::Tracked;
  activated = true;
  score = new_track.score;
}

void STrack::static_tlwh() {
  if (state == STrackState::New) {
    tlwh[0] = input_tlwh[0];
    tlwh[1] = input_tlwh[1];
    tlwh[2] = input_tlwh[2];
    tlwh[3] = input_tlwh[3];
    return;
  }
  tlwh[0] = mean[0];
  tlwh[1] = mean[1];
  tlwh[2] = mean[2];
  tlwh[3] = mean[3];

  // Aspect times height gives the width, which the next line needs. Mean (60, 40, 0.5, 20) becomes
  // width 10, left 55, top 30.
  tlwh[2] *= tlwh[3];
  tlwh[0] -= tlwh[2] / 2;
  tlwh[1] -= tlwh[3] / 2;
}

void STrack::static_tlbr() {
  tlbr = tlwh;
  tlbr[2] += tlbr[0];
  tlbr[3] += tlbr[1];
}

TrackBox STrack::tlwh_to_xyah(TrackBox tlwh_tmp) {
  TrackBox tlwh_output = tlwh_tmp;
  float height = tlwh_output[3];
  // Written as a negation so that a NaN height is replaced too; this also keeps the division below
  // away from zero.
  if (!(height >= min_height)) height = min_height;
  tlwh_output[0] += tlwh_output[2] / 2;
  tlwh_output[1] += height / 2;
  tlwh_output[2] /= height;
  tlwh_output[3] = height;
  return tlwh_output;
}

TrackBox STrack::to_xyah() { return tlwh_to_xyah(tlwh); }

// Overwrites the caller's box as well as returning it.
TrackBox STrack::tlbr_to_tlwh(TrackBox& tlbr_) {
  tlbr_[2] -= tlbr_[0];
  tlbr_[3] -= tlbr_[1];
  return tlbr_;
}

void STrack::mark_lost() { state = STrackState::Lost; }

void STrack::mark_removed() { state = STrackState::Removed; }

// The first identity is 1, so 0 means never activated.
int STrack::next_id() { return ++_count; }

int STrack::end_frame() { return last_frame; }

void STrack::multi_predict(std::vector<STrack*>& stracks,
                           byte_kalman::KalmanFilter& kalman_filter) {
  for (STrack* track : stracks) {
    // Stops the height from drifting frame after frame while no detection corrects it.
    if (track->state != STrackState::Tracked) track->mean[7] = 0;
    kalman_filter.predict(track->mean, track->covariance);
    track->static_tlwh();
    track->static_tlbr();
  }
}
