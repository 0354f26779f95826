// The software card encoder's rate control: one constant quantiser for each group of pictures,
// chosen from what the groups before it cost, so that a stream keeps to its bitrate on average.
//
// Why not libx264's own: given a bitrate, libx264 analyses a half-resolution copy of every
// picture to predict its cost, about a fifth of each encoder's CPU time on a stream paced like
// a camera, and keeps those copies (about 6 MB at 1080p). A fixed camera's view changes slowly,
// so a quantiser chosen per group follows it closely enough; at a constant quantiser libx264
// skips the analysis. libavcodec cannot change libx264's quantiser within a stream, so a new
// quantiser takes effect at the start of a group (an IDR picture), where the encoder starts a
// new libx264 stream that a decoder cannot tell from the old one.
//
// The bitrate is a ceiling and quality has a floor: predicted pictures are never coded finer
// than `kFloorQp` (keyframes, as libx264 does, three steps finer), where x264's output is
// already hard to tell from its input, so a simple scene takes fewer bits than its budget
// rather than being coded near-losslessly. A group that has spent twice its whole budget before
// its end is cut short, so a sudden change of scene costs at most that before a coarser
// quantiser takes over.
//
// Not thread-safe: used by the encoder thread alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softcard {

class GopRateControl {
 public:
  static constexpr int kFloorQp = 18;
  static constexpr int kMaxQp = 51;
  // The first group's quantiser, before anything is known of the scene: the quality libx264
  // gives by default (CRF 23), from where one or two groups reach most scenes' quantiser.
  static constexpr int kInitialQp = 23;

  // `bits_per_second` > 0, `fps` > 0, `group_frames` > 0 (the keyframe interval libx264 keeps).
  GopRateControl(int64_t bits_per_second, double fps, int group_frames);

  // Quantiser for the frames of the current group.
  int qp() const { return qp_; }

  // Called before each frame is encoded. True when that frame must start a new libx264 stream
  // at the quantiser qp() now returns: the current group has ended and the next one needs
  // another quantiser, or the group has overspent and is cut short. When the group has ended
  // with the quantiser unchanged, libx264 starts the next group by itself and this is false.
  bool begin_frame();

  // After each frame's packet: its size, and whether it is a keyframe (a keyframe begins a new
  // group whatever the count said, such as the first frame of a stream).
  void end_frame(size_t bytes, bool keyframe);

  // Streams restarted so far (for tests and diagnostics).
  uint64_t restarts() const { return restarts_; }

 private:
  // Ends the current group and picks the next group's quantiser from what it cost.
  void finish_group();
  // Adds what the current group spent beyond the bitrate to the excess.
  void add_excess();
  // Bits of one whole group at the bitrate.
  double budget() const { return bits_per_frame_ * group_frames_; }

  double bits_per_frame_;  // the bitrate's share of one frame
  int group_frames_;       // frames from one keyframe to the next
  int qp_ = kInitialQp;
  int frames_ = 0;       // frames of the current group so far
  double bits_ = 0.0;    // their bits
  double excess_ = 0.0;  // bits spent beyond the bitrate by the groups so far (negative: saved)
  int last_step_ = 0;    // the last change of quantiser, for damping reversals
  double steps_per_halving_;  // the scene's quantiser steps per halving of its bits
  int last_qp_ = 0;           // the previous group's quantiser and bits per frame
  double last_spent_ = 0.0;
  uint64_t restarts_ = 0;
};

}  // namespace softcard
