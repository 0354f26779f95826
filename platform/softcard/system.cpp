// Video SDK system start and shut-down for the software card.
//
// The software card has nothing to start: its parts make their own state on first use. What
// start-up does decide is whether the fault list is usable, so that a mistyped QZSOFT_FAULTS
// stops the run at once instead of silently testing nothing.
#include "qzvsdk/common/system.h"

#include <cstdio>
#include <string>

#include "faults.h"

namespace qzvsdk::common {

bool InitializeSystem(const SystemOptions& options) {
  std::string reason;
  if (!softcard::faults_valid(&reason)) {
    std::fprintf(stderr, "software card: %s\n", reason.c_str());
    return false;
  }
  if (softcard::fault("sdk.init")) return false;
  return true;
}

void ShutdownSystem() {}

}  // namespace qzvsdk::common
