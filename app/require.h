// The throwing check of the system's own fatal conditions. Stateless; safe on any thread.
#pragma once

#include <string>

namespace trelvo {

// Throws std::runtime_error carrying exactly `message` when `condition` is false. The message
// becomes the "error" of the event line that reports it.
void require(bool condition, const std::string& message);

}  // namespace trelvo
