/*
 * Splits a frame's detections by class, runs one BYTETracker per class and gathers their tracks
 * into the frame's results. A tracker is created when the first valid detection of its class
 * arrives and stays in the handle until release. A frame updates only the trackers of classes it
 * contains, so a class that is absent does not advance.
 */
#include "bytetrack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "BYTETracker.h"

struct bytetrack_handle_t {
  std::map<int32_t, std::shared_ptr<BYTETracker>> trackers;  // one per class seen so far
  int fps;                                                   // frame rate given at creation
  int buffer_frames;                                         // lost-track buffer given at creation
};

namespace {

// The limit is inclusive: exactly 1.0e6 passes, with either sign.
bool coordinate_ok(float value) {
  return std::isfinite(value) && std::fabs(value) <= BYTETRACK_MAX_COORDINATE;
}

}  // namespace

extern "C" int bytetrack_object_valid(const track_object_t* object) {
  if (object == nullptr || !std::isfinite(object->score)) return 0;
  for (float value : object->box) {
    if (!coordinate_ok(value)) return 0;
  }
  return 1;
}

extern "C" bytetrack_handle_t* bytetracker_create(int fps, int buffer_frames) {
  bytetrack_handle_t* handle = new bytetrack_handle_t();
  handle->fps = fps;
  handle->buffer_frames = buffer_frames;
  return handle;
}

extern "C" void bytetracker_track(bytetrack_handle_t* handle, track_frame_t* frame) {
  if (handle == nullptr || frame == nullptr) return;
  // A count of -3 becomes 0 and 70 becomes 64, which keeps the loop inside objects.
  const int count = std::min(std::max(frame->count, 0), BYTETRACK_MAX_OBJECTS);

  // The ordered map yields classes in ascending order; within a class, detections keep their input
  // order.
  std::map<int32_t, std::vector<track_object_t>> by_class;
  for (int i = 0; i < count; i++) {
    const track_object_t& object = frame->objects[i];
    if (!bytetrack_object_valid(&object)) continue;
    by_class[object.class_id].push_back(object);
  }

  std::vector<track_object_t> results;
  results.reserve(BYTETRACK_MAX_OBJECTS);
  for (auto& entry : by_class) {
    const int32_t class_id = entry.first;
    // Indexing inserts a null pointer for a new class; the reference lets the next line fill that
    // map entry.
    std::shared_ptr<BYTETracker>& tracker = handle->trackers[class_id];
    if (!tracker) tracker = std::make_shared<BYTETracker>(handle->fps, handle->buffer_frames);

    const std::vector<STrack> tracks =
        tracker->update(entry.second.data(), static_cast<int>(entry.second.size()));
    for (const STrack& track : tracks) {
      track_object_t result;
      std::memset(&result, 0, sizeof(result));
      result.box[0] = track.tlwh[0];
      result.box[1] = track.tlwh[1];
      result.box[2] = track.tlwh[2];
      result.box[3] = track.tlwh[3];
      result.score = track.score;
      result.track_id = static_cast<int64_t>(track.track_id);
      result.user_data = track.user_data;
      result.class_id = class_id;
      results.push_back(result);
    }
  }

  // Cutting at the end drops the highest classes first: 40 tracks of class 0 and 40 of class 1
  // leave 40 and 24.
  const int result_count = std::min(static_cast<int>(results.size()), BYTETRACK_MAX_OBJECTS);
  std::copy(results.begin(), results.begin() + result_count, frame->results);
  frame->result_count = result_count;
}

extern "C" void bytetracker_release(bytetrack_handle_t** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete *handle;
  *handle = nullptr;
}
