// The software card's runtime state seen by its other parts: the calling thread's current
// context and device, the device count and the engine's initialisation.
//
// Contexts are per thread (a thread-local handle checked against the process-wide set of live
// contexts); every function here is thread-safe and cheap enough for every pixel-operation call.
#pragma once

#include <cstdint>

namespace softcard {

// Whether the calling thread has a current context that has not been destroyed.
bool has_current_context();
// Device of the calling thread's current context, or -1 without one.
int32_t current_device();
// Devices of the card: QZSOFT_DEVICES (0 to 256) when set and valid, else 1.
uint32_t device_count();
// Whether qzclrtEngineInit has succeeded in this process (engine.cpp).
bool engine_initialised();

}  // namespace softcard
