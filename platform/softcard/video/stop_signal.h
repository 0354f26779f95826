// The decode pipeline's Stop, as every wait of the pipeline thread sees it: the flag that blocking
// reads, pacing, reconnection and the wait for a free frame give up on, and the wake-up of
// sleeps.
//
// Threads: request and clear on the controlling thread; requested from any thread (FFmpeg's
// interrupt callback, the pool's waits); sleep_until and wait_for_stop on the pipeline thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace softcard {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  void request() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cond_.notify_all();
  }
  void clear() { stop_ = false; }
  bool requested() const { return stop_.load(std::memory_order_acquire); }

  // Sleeps until `deadline` or Stop; false on Stop.
  bool sleep_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cond_.wait_until(lock, deadline, [this] { return stop_.load(); });
  }

  void wait_for_stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return stop_.load(); });
  }

 private:
  std::atomic<bool> stop_{false};  // Stop was called; every wait and read gives up
  std::mutex mutex_;               // pairs with `cond_`
  std::condition_variable cond_;   // wakes sleeps on Stop
};

}  // namespace softcard
