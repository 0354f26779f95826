#include "events.h"

#include <cstdio>
#include <string>

namespace trelvo {

std::mutex log_mutex;

void log(const nlohmann::json& event) {
  const std::string text =
      event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace trelvo
