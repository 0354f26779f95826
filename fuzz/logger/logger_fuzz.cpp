// Fuzz target: the logger's level and colour parsing, and log lines with arbitrary levels,
// function names and messages.
//
// Input: one byte selecting the operation, one byte of argument, then the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger.h"

using qzllm::ColorMode;
using qzllm::Logger;
using qzllm::LogLevel;
using qzllm::TextColor;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Colour is forced on so that the escape sequences are written too. The lines themselves go
  // nowhere when the fuzzer runs with -close_fd_mask=3 (scripts/run-fuzzers.sh).
  setenv("QZLLM_COLOR", "always", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const int8_t arg = static_cast<int8_t>(data[1]);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (op % 6) {
    case 0: {
      const LogLevel fallback = static_cast<LogLevel>(arg);
      const LogLevel level = qzllm::detail::parse_level(text, fallback);
      const int value = static_cast<int>(level);
      // A word or a digit gives 0..7; anything else the fallback.
      if (level != fallback && (value < 0 || value > 7)) std::abort();
      Logger::set_level(level);
      break;
    }
    case 1: {
      const ColorMode fallback = static_cast<ColorMode>(arg % 3);
      const ColorMode mode = qzllm::detail::parse_color_mode(text, fallback);
      if (mode != fallback && static_cast<int>(mode) > 2) std::abort();
      Logger::set_color_mode(mode);
      qzllm::detail::should_use_color(mode, (arg & 1) != 0);
      break;
    }
    case 2:
      Logger::set_level(LogLevel::Debug);
      Logger::log(static_cast<LogLevel>(arg), "file.cpp", arg, text.c_str(), text);
      break;
    case 3:
      qzllm::detail::ansi_code(static_cast<TextColor>(arg));
      Logger::print(static_cast<TextColor>(arg), text, (arg & 1) != 0, (arg & 2) != 0);
      break;
    case 4: {
      const size_t half = text.size() / 2;
      Logger::print_parts({{static_cast<TextColor>(arg), std::string_view(text).substr(0, half)},
                           {static_cast<TextColor>(arg / 2), std::string_view(text).substr(half)}},
                          (arg & 1) != 0, (arg & 2) != 0);
      break;
    }
    case 5: {
      Logger::set_stdout_sticky_color(static_cast<TextColor>(arg));
      Logger::print_chat_role(text, static_cast<TextColor>(arg / 3), text);
      Logger::finish_inplace_line();
      Logger::clear_stdout_sticky_color();
      break;
    }
  }
  return 0;
}
