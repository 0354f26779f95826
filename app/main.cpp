// Process entry: installs the signal handler, limits OpenCV to one worker thread, runs the
// whole application on one run thread and shuts the video system down after it.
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
