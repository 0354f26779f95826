// Process-wide diagnostic logger: levelled, time-stamped lines on standard output / standard
// error, ANSI colours on terminals, and a few console helpers (coloured parts, one rewritable
// progress line, role-prefixed chat lines, a sticky colour for standard output).
//
// Owns: the current level and colour mode, the sticky colour of standard output, the state of
// the rewritable line and the one mutex that serialises every write. All of it is private to
// logger.cpp; there is no logger object, every operation is a static member.
//
// Threads: any thread may call any operation at any time. Level and colour mode are atomics; every
// write happens under one mutex, so the lines of one `log` call never interleave with others.
// Each operation hands its whole output (escape sequences included) to the stream in one stdio
// write, which stdio keeps whole against every other writer of that stream in the process too
// (the application's event lines on standard output take no lock of ours).
// Configuration is read from the environment once, lazily, on the first call of any operation.
// Every log line has the passwords of the URLs in it masked (credentials.h) before it is written.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string_view>

namespace qzllm {

// Lower is more severe. Values outside 0..7 are accepted and print with the tag "UNK".
enum class LogLevel : int {
  Emergency = 0,
  Alert = 1,
  Critical = 2,
  Error = 3,
  Warning = 4,
  Notice = 5,
  Info = 6,
  Debug = 7,
};

enum class ColorMode : int {
  Auto = 0,    // colour only on a terminal whose TERM is not "dumb", unless NO_COLOR is set
  Never = 1,   // never write escape sequences
  Always = 2,  // always write escape sequences, even into files and pipes
};

enum class TextColor : int {
  Default = 0,
  Black = 1,
  Red = 2,
  Green = 3,
  Yellow = 4,
  Blue = 5,
  Magenta = 6,
  Cyan = 7,
  White = 8,
  Gray = 9,
};

class Logger {
 public:
  // One piece of a line written by `print_parts`. `text` must stay valid for the call only.
  struct ColoredPart {
    TextColor color;        // ignored when colour is off
    std::string_view text;  // not owned
  };

  // Sets the sticky colour of standard output for its lifetime and restores the previous one
  // (or none) when it ends. Meant for one thread painting a block of console text.
  class ScopedStdoutColor {
   public:
    explicit ScopedStdoutColor(TextColor color);
    ~ScopedStdoutColor();
    ScopedStdoutColor(ScopedStdoutColor&& other) noexcept;
    ScopedStdoutColor& operator=(ScopedStdoutColor&& other) noexcept;
    ScopedStdoutColor(const ScopedStdoutColor&) = delete;
    ScopedStdoutColor& operator=(const ScopedStdoutColor&) = delete;

   private:
    void restore() noexcept;

    int previous = -1;    // sticky colour to restore; -1 = none
    bool active = false;  // false once moved from: nothing to restore
  };

  // Collects a message with `<<` and logs it when destroyed. Values are not formatted when the
  // level was filtered out at creation. `file` and `func` must outlive the Line (string literals
  // or __FILE__/__func__ in practice).
  class Line {
   public:
    ~Line();
    Line(Line&& other) noexcept;
    // Drops whatever this Line had collected without logging it.
    Line& operator=(Line&& other) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    template <typename T>
    Line& operator<<(const T& value) {
      if (enabled) text << value;
      return *this;
    }
    // Manipulators such as std::hex.
    Line& operator<<(std::ostream& (*manip)(std::ostream&)) {
      if (enabled) text << manip;
      return *this;
    }

   private:
    friend class Logger;  // only `stream` makes Lines, so `enabled` always reflects the filter
    Line(LogLevel level, const char* file, int line, const char* func, bool enabled);

    bool enabled;             // the level passed the filter when the Line was made
    LogLevel level;           // level of the final message
    const char* file;         // caller's source path; not owned
    int line;                 // caller's line number
    const char* func;         // caller's function name; not owned, may be null
    std::ostringstream text;  // the message collected so far
  };

  static void set_level(LogLevel level);
  static LogLevel level();
  static bool should_log(LogLevel level);
  static void set_color_mode(ColorMode mode);
  static ColorMode color_mode();

  // Writes `message` as one line per '\n'-separated piece (trailing newlines dropped), to
  // standard error for levels up to Warning and standard output otherwise. `file` is carried for
  // callers' sake but not printed; a null or empty `func` prints as "?".
  static void log(LogLevel level, const char* file, int line, const char* func,
                  std::string_view message);
  // printf-style; nothing is formatted when the level is filtered out. A null format logs an
  // empty message.
  static void logf(LogLevel level, const char* file, int line, const char* func, const char* format,
                   ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 5, 6)))
#endif
      ;
  static void vlogf(LogLevel level, const char* file, int line, const char* func,
                    const char* format, va_list args);

  // Writes `text` in one colour, trailing newlines replaced by one '\n' when `newline` is set.
  static void print(TextColor color, std::string_view text, bool newline = true,
                    bool to_stderr = false);
  // Writes the parts as one line. Without `newline` on a terminal the parts become the rewritable
  // line: the next log line, newline print, chat line or print_parts wipes it first.
  static void print_parts(std::initializer_list<ColoredPart> parts, bool newline = true,
                          bool to_stderr = false);
  // Ends a pending rewritable line with '\n' so that it stays on screen.
  static void finish_inplace_line();
  // Writes "role: text\n" in one colour on standard output.
  static void print_chat_role(std::string_view role, TextColor color, std::string_view text);

  // The sticky colour is re-emitted on standard output after every reset the logger writes
  // there, so text printed by others between logger calls keeps that colour. Only takes effect
  // when colour is on for standard output.
  static void set_stdout_sticky_color(TextColor color);
  static void clear_stdout_sticky_color();

  static Line stream(LogLevel level, const char* file, int line, const char* func);
};

// Pure helpers behind the environment rules, exposed so they can be checked without a fresh
// process.
namespace detail {

// Level word (any case) or a decimal 0..7; anything else, and empty text, gives `fallback`.
LogLevel parse_level(std::string_view text, LogLevel fallback);
// "auto" / "never" "off" "0" "false" / "always" "on" "1" "true" (any case); else `fallback`.
ColorMode parse_color_mode(std::string_view text, ColorMode fallback);
// Colour decision for a stream under `mode`; reads NO_COLOR, QZLLM_NO_COLOR and TERM now.
bool should_use_color(ColorMode mode, bool is_terminal);
// Escape sequence that selects `color`; the reset sequence for unknown values.
std::string_view ansi_code(TextColor color);

}  // namespace detail
}  // namespace qzllm

// Fill in the caller's file, line and function.
#define QZLLM_LOGF(level, ...) \
  ::qzllm::Logger::logf((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define QZLLM_LOG(level) ::qzllm::Logger::stream((level), __FILE__, __LINE__, __func__)
