// Fault injection: QZSOFT_FAULTS makes chosen card operations fail so that every failure path
// of the application can be driven from outside the process.
//
// QZSOFT_FAULTS is a comma-separated list of OPERATION[=MODE]; MODE is `always` (default),
// `after:N` (the first N calls succeed, every later call fails), `every:N` (every Nth call
// fails) or `once:N` (only the Nth call fails). The list is read once, on first use. An unknown
// operation or mode makes the list invalid: system initialisation then fails and says why on
// standard error. Thread-safe; each operation counts its own calls atomically.
#pragma once

#include <string>

namespace softcard {

// Every operation that can be made to fail.
#define SOFTCARD_FAULT_OPERATIONS(X)                                                           \
  X("sdk.init")                                                                                \
  X("device.list") X("context.create") X("engine.init") X("engine.init.vnpu") X("engine.load") \
      X("engine.execute") X("memory.alloc") X("memory.copy") X("image.create") X("image.wrap") \
          X("decoder.open") X("decoder.start") X("decoder.stall") X("encoder.open")            \
              X("encoder.start") X("encoder.submit") X("muxer.open") X("muxer.write")          \
                  X("ivps.resize") X("ivps.upscale") X("ivps.blend") X("imgproc.process")

// Counts one call of `operation` and says whether this call must fail. Operations not listed
// in QZSOFT_FAULTS never fail (and cost one atomic increment).
bool fault(const char* operation);

// Whether QZSOFT_FAULTS parsed; on false `reason` says what was wrong.
bool faults_valid(std::string* reason);

// Re-reads QZSOFT_FAULTS and resets every call count (tests change the variable between cases).
void reload_faults();

}  // namespace softcard
