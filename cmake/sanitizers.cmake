# TRELVO_SANITIZE selects an instrumented build:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer (float-to-integer overflow
#            included); any report ends the process (no recovery), so it fails the test.
#   thread   ThreadSanitizer.
# TRELVO_FUZZ builds the libFuzzer targets under fuzz/ (clang only), with AddressSanitizer and
# UndefinedBehaviorSanitizer on everything they link.
#
# TRELVO_SANITIZER_SLOWDOWN tells tests how much slower the build runs than a plain one: test
# timeouts and child-process time limits are scaled by it. Nothing that is checked changes.
set(TRELVO_SANITIZE "" CACHE STRING "Instrumentation: empty, address or thread")
option(TRELVO_FUZZ "Build the libFuzzer targets (clang)" OFF)

set(TRELVO_SANITIZER_SLOWDOWN 1)
set(_trelvo_ubsan -fsanitize=undefined -fsanitize=float-cast-overflow -fno-sanitize-recover=all)
if(TRELVO_SANITIZE STREQUAL "address")
  set(_trelvo_flags -fsanitize=address ${_trelvo_ubsan})
  set(TRELVO_SANITIZER_SLOWDOWN 3)
elseif(TRELVO_SANITIZE STREQUAL "thread")
  set(_trelvo_flags -fsanitize=thread)
  set(TRELVO_SANITIZER_SLOWDOWN 6)
  # Our code runs 5 to 15 times slower: tests of real-time throughput skip themselves.
  add_compile_definitions(TRELVO_THREAD_SANITIZER=1)
elseif(NOT TRELVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TRELVO_SANITIZE must be empty, address or thread, not ${TRELVO_SANITIZE}")
endif()

if(TRELVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TRELVO_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14")
  endif()
  # Library code is instrumented for coverage; only the fuzz targets link the fuzzer's main.
  set(_trelvo_flags -fsanitize=fuzzer-no-link -fsanitize=address ${_trelvo_ubsan})
endif()

if(_trelvo_flags)
  # Readable reports: symbols, frames, no tail calls folding frames away.
  add_compile_options(${_trelvo_flags} -g -fno-omit-frame-pointer)
  add_link_options(${_trelvo_flags})
  add_compile_definitions(TRELVO_SANITIZED=1)
endif()
