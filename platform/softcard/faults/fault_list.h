// For tests: sets QZSOFT_FAULTS for the life of the object and makes the card read it again,
// so a test can make card operations fail and leave the card clean behind it.
// Not thread-safe (environment variables are process-wide); use from the test's own thread.
#pragma once

#include <cstdlib>

#include "faults/faults.h"

namespace softcard {

class FaultList {
 public:
  explicit FaultList(const char* value) {
    setenv("QZSOFT_FAULTS", value, 1);
    reload_faults();
  }
  ~FaultList() {
    unsetenv("QZSOFT_FAULTS");
    reload_faults();
  }
  FaultList(const FaultList&) = delete;
  FaultList& operator=(const FaultList&) = delete;
};

}  // namespace softcard
