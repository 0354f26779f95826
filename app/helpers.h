// Small helpers shared by every part of the application: the throwing check and the clock.
// Stateless; safe on any thread.
#pragma once

#include <string>

namespace trelvo {

// Throws std::runtime_error carrying exactly `message` when `condition` is false. The message
// becomes the "error" of the event line that reports it.
void require(bool condition, const std::string& message);

// Monotonic clock in seconds. Every time of the system is measured with it, so it never goes
// backwards when the wall clock is set.
double seconds();

// Names the calling thread (first 15 characters) so that `top -H` and debuggers tell the
// channel threads apart.
void name_thread(const std::string& name);

}  // namespace trelvo
