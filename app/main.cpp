// Process entry: installs the signal handler, ignores SIGPIPE, limits OpenCV to one worker
// thread, runs the whole application on one run thread and shuts the video system down after it.
#include <csignal>
#include <opencv2/core.hpp>
#include <thread>

#include "application.h"
#include "helpers.h"
#include "qzvsdk/common/system.h"

namespace {

// Only clears `running`; the run thread notices at its next test. A second signal does the same.
void signal_handler(int) { trelvo::running.store(false, std::memory_order_release); }

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, signal_handler);
  std::signal(SIGTERM, signal_handler);
  // A reader of the event lines that goes away, or a stream destination whose peer hangs up,
  // must not kill the process with its recordings unfinished: the failed write is handled
  // where it happens (events.cpp, the muxer).
  std::signal(SIGPIPE, SIG_IGN);
  cv::setNumThreads(1);
  int status = 1;
  std::thread run([&] {
    trelvo::name_thread("run");
    status = trelvo::run_application(argc, argv) ? 1 : 0;
  });
  run.join();
  qzvsdk::common::ShutdownSystem();
  return status;
}
