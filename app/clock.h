// The clock every time of the system is measured with. Stateless; safe on any thread.
#pragma once

namespace trelvo {

// Monotonic clock in seconds, so it never goes backwards when the wall clock is set.
double seconds();

}  // namespace trelvo
