// Run state: whether the process keeps running, and how many errors it has reported. Every
// thread of the process tests `running` in its loops; a thread that reports an error (the run
// thread's "fatal" or "output_error", a channel thread's "channel_error" or "render_error", the
// event printer losing its stream) counts it and ends the run through `end_run_with_error`.
//
// Threads: any, without a lock. `running` is stored with release and loaded with acquire order;
// `errors` only grows, by atomic fetch-and-add.
#pragma once

#include <atomic>
#include <cstdint>

namespace trelvo {

// The system keeps running while true. Cleared by SIGINT/SIGTERM, by a thread that reports an
// error and by shutdown.
extern std::atomic<bool> running;
// Error events printed so far ("fatal", "channel_error", "render_error").
extern std::atomic<int32_t> errors;

// Whether the run goes on (acquire load of `running`).
bool is_running();

// Counts one reported error and ends the run: every loop leaves at its next test, and shutdown
// follows in its fixed order. Called once the error has been reported.
void end_run_with_error();

}  // namespace trelvo
