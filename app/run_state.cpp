/*
 * Defines the process-wide run flag and error count.
 */
#include "run_state.h"

namespace trelvo {

std::atomic<bool> running{true};
std::atomic<int32_t> errors{0};

bool is_running() { return running.load(std::memory_order_acquire); }

void end_run_with_error() {
  // Counted before the release store, so a thread that sees that store also sees the error.
  errors.fetch_add(1);
  running.store(false, std::memory_order_release);
}

}  // namespace trelvo
