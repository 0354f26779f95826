// Scheduling priority of the process's own threads: video first, analysis second.
//
// A channel's video path (decoding, rendering, encoding) has a deadline every frame, and a frame
// it misses is lost from the recording; its AI thread only ever looks at the newest frame and
// may fall behind for a moment without losing anything. When the cores are short for a moment
// (every channel starting at once, a burst of detections), the AI threads should be the ones
// that wait. Each AI thread lowers its own priority as it starts.
#pragma once

namespace trelvo {

// How far below the video threads the AI threads run, in nice steps: under contention the
// kernel gives such a thread about two thirds of a video thread's share (never nothing), and
// with cores to spare it runs as before.
inline constexpr int kAnalysisNiceSteps = 2;

// Lowers the calling thread's priority by `steps` nice steps. Lowering needs no privilege;
// where the system refuses anyway, the thread keeps its priority, which only costs the
// preference.
void lower_thread_priority(int steps);

}  // namespace trelvo
