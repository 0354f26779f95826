/* C interface of the multi-object tracker: a handle owning one association core per object
 * class, and one call per frame that tracks up to BYTETRACK_MAX_OBJECTS detections and writes the
 * confirmed tracks back into the same caller-owned frame record.
 * A handle is not thread-safe (one thread at a time); different handles may be used from
 * different threads. No call reports an error. */
#ifndef TRELVO_TRACKING_BYTETRACK_H_
#define TRELVO_TRACKING_BYTETRACK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Capacity of a frame record, for input and for output. */
#define BYTETRACK_MAX_OBJECTS 64

typedef struct track_object_t {
  int32_t class_id; /* object class; one tracker exists per value */
  float score;      /* confidence */
  float box[4];     /* left, top, width, height (pixels) */
  int64_t track_id; /* output: track identity (>= 1); ignored on input */
  void* user_data;  /* carried from the detection that started a track to all its outputs */
} track_object_t;

typedef struct track_frame_t {
  track_object_t objects[BYTETRACK_MAX_OBJECTS]; /* input detections */
  int32_t count;                                 /* valid input records */
  track_object_t results[BYTETRACK_MAX_OBJECTS]; /* output tracks */
  int32_t result_count;                          /* valid output records */
} track_frame_t;

typedef struct bytetrack_handle_t bytetrack_handle_t;

/* Creates a handle with no tracker yet; fps and buffer_frames set how long lost tracks are held
 * (buffer_frames counted at 30 fps). Release with bytetracker_release. */
bytetrack_handle_t* bytetracker_create(int fps, int buffer_frames);

/* Tracks one frame: reads objects[0 .. count-1], writes results and result_count (ascending
 * class, at most BYTETRACK_MAX_OBJECTS; higher classes lose theirs first). Records that fail
 * bytetrack_object_valid are skipped. A null handle or frame does nothing. */
void bytetracker_track(bytetrack_handle_t* handle, track_frame_t* frame);

/* Destroys *handle with all its trackers and sets *handle to null; null does nothing. */
void bytetracker_release(bytetrack_handle_t** handle);

/* Non-zero when a record can be tracked: score and box values finite and every box value within
 * +-BYTETRACK_MAX_COORDINATE pixels. Anything else would fill the track filters with infinities
 * or NaN. */
#define BYTETRACK_MAX_COORDINATE 1.0e6f
int bytetrack_object_valid(const track_object_t* object);

#ifdef __cplusplus
}
#endif

#endif /* TRELVO_TRACKING_BYTETRACK_H_ */
