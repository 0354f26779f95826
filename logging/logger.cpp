#include "logger.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "credentials.h"

namespace qzllm {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kSpaces =
    "                                                                ";
static_assert(kSpaces.size() == 64, "erase chunks are 64 spaces");

// The progress line drawn by print_parts without a newline on a terminal. Guarded by
// g_write_mutex.
struct InplaceLineState {
  bool active = false;          // a rewritable line is on screen and not yet ended
  size_t width = 0;             // bytes it occupies (what the erase overwrites with spaces)
  FILE* stream_file = nullptr;  // stream it was drawn on; null means standard output
};

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::atomic<int> g_color_mode{static_cast<int>(ColorMode::Auto)};
// Re-applied to standard output after every coloured piece written there; -1 = none.
std::atomic<int> g_stdout_sticky_color{-1};
// Serialises every write of the logger, and guards g_inplace.
std::mutex g_write_mutex;
std::once_flag g_init_once;
InplaceLineState g_inplace;

// Unset and empty are the same to us: the conventions we follow (NO_COLOR among them) say an
// empty value means "not set".
std::string_view getenv_sv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

bool env_is_set(const char* name) { return !getenv_sv(name).empty(); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void init_from_env() {
  g_level.store(
      static_cast<int>(detail::parse_level(getenv_sv("QZLLM_LOG_LEVEL"), LogLevel::Info)));
  ColorMode mode = (env_is_set("NO_COLOR") || env_is_set("QZLLM_NO_COLOR"))
                       ? ColorMode::Never
                       : detail::parse_color_mode(getenv_sv("QZLLM_COLOR"), ColorMode::Auto);
  g_color_mode.store(static_cast<int>(mode));
}

void ensure_initialized() { std::call_once(g_init_once, init_from_env); }

bool is_tty(FILE* stream) {
  if (stream == nullptr) return false;
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

bool use_color_for(bool is_terminal) {
  return detail::should_use_color(static_cast<ColorMode>(g_color_mode.load()), is_terminal);
}

std::string_view level_tag(LogLevel level) {
  switch (level) {
    case LogLevel::Emergency:
      return "EMG";
    case LogLevel::Alert:
      return "ALT";
    case LogLevel::Critical:
      return "CRT";
    case LogLevel::Error:
      return "ERR";
    case LogLevel::Warning:
      return "WRN";
    case LogLevel::Notice:
      return "NTC";
    case LogLevel::Info:
      return "INF";
    case LogLevel::Debug:
      return "DBG";
  }
  return "UNK";
}

TextColor level_color(LogLevel level) {
  switch (level) {
    case LogLevel::Emergency:
    case LogLevel::Alert:
    case LogLevel::Critical:
    case LogLevel::Error:
      return TextColor::Red;
    case LogLevel::Warning:
      return TextColor::Yellow;
    case LogLevel::Notice:
      return TextColor::Magenta;
    case LogLevel::Info:
      return TextColor::Green;
    case LogLevel::Debug:
      return TextColor::Gray;
  }
  return TextColor::Default;
}

// Severe levels (and unknown ones below Notice) go where they are seen even when standard
// output is redirected to a file or consumed by a program.
FILE* stream_for(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(LogLevel::Warning) ? stderr : stdout;
}

void fwrite_sv(FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

// Every operation collects what it writes to a stream in one string and hands it over with a
// single fwrite: stdio makes each call whole with respect to other threads, so the pieces of a
// coloured line (its colour, text, reset and sticky colour) stay together even next to writers
// that do not take g_write_mutex, such as the application's event lines on standard output.
void append_spaces(std::string& out, size_t count) {
  while (count > 0) {
    size_t chunk = std::min(count, kSpaces.size());
    out.append(kSpaces.substr(0, chunk));
    count -= chunk;
  }
}

// Caller holds g_write_mutex. Text printed by others after the reset stays in the sticky colour.
void append_colored_piece(std::string& out, FILE* stream, TextColor color, std::string_view text,
                          bool use_color) {
  if (!use_color) {
    out.append(text);
    return;
  }
  out.append(detail::ansi_code(color));
  out.append(text);
  out.append(kReset);
  if (stream == stdout) {
    int sticky = g_stdout_sticky_color.load(std::memory_order_relaxed);
    if (sticky >= 0) out.append(detail::ansi_code(static_cast<TextColor>(sticky)));
  }
}

// Wipes a pending rewritable line. Caller holds g_write_mutex and is about to write `out` to
// `target` and flush it. A line on `target` is erased at the front of `out`; one on the other
// stream is erased and flushed here: standard output on a terminal is line-buffered, so an
// unflushed "\r...\r" would reach the screen only after the caller's text on the other stream
// and wipe that text instead of the progress line.
void clear_inplace_line_locked(FILE* target, std::string& out) {
  if (!g_inplace.active) return;
  FILE* stream = g_inplace.stream_file ? g_inplace.stream_file : stdout;
  std::string erase = "\r";
  if (g_inplace.width > 0) {
    append_spaces(erase, g_inplace.width);
    erase.push_back('\r');
  }
  g_inplace = InplaceLineState{};
  if (stream == target) {
    out.insert(0, erase);
    return;
  }
  fwrite_sv(stream, erase);
  std::fflush(stream);
}

// Caller holds g_write_mutex: one write and one flush for everything an operation prints.
void write_locked(FILE* stream, std::string_view out) {
  fwrite_sv(stream, out);
  std::fflush(stream);
}

std::string_view strip_trailing_newlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Local wall-clock time as "HH:MM:SS.mmm".
std::string format_timestamp() {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                millis);
  return std::string(buf);
}

// Caller holds g_write_mutex. Appends the line to `text`, bound for `stream`.
void write_log_line(std::string& text, FILE* stream, LogLevel level, std::string_view timestamp,
                    const char* func, int line, std::string_view piece, bool use_color) {
  std::string_view tag = level_tag(level);
  const char* name = (func == nullptr || func[0] == '\0') ? "?" : func;
  char prefix[256];
  int n = std::snprintf(prefix, sizeof(prefix), "%.*s %.*s %s:%d | ",
                        static_cast<int>(timestamp.size()), timestamp.data(),
                        static_cast<int>(tag.size()), tag.data(), name, line);
  size_t prefix_len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(prefix) - 1);
  std::string out;
  out.reserve(prefix_len + piece.size() + 1);
  out.append(prefix, prefix_len);
  out.append(piece.data(), piece.size());
  out.push_back('\n');
  append_colored_piece(text, stream, level_color(level), out, use_color);
}

// The level has already passed the filter.
void log_unfiltered(LogLevel level, int line, const char* func, std::string_view text) {
  // Whoever logs a URL, a camera's password in it never reaches a stream.
  const std::string masked = mask_credentials(text);
  std::string_view message = masked;
  FILE* stream = stream_for(level);
  bool color = use_color_for(is_tty(stream));
  std::string timestamp = format_timestamp();
  message = strip_trailing_newlines(message);

  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string out;
  for (;;) {
    size_t nl = message.find('\n');
    write_log_line(out, stream, level, timestamp, func, line, message.substr(0, nl), color);
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  clear_inplace_line_locked(stream, out);
  write_locked(stream, out);
}

std::string vformat_printf(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  va_list fill;
  va_copy(fill, args);
  std::string result;
  if (n > 0) {
    result.assign(static_cast<size_t>(n), '\0');
    std::vsnprintf(result.data(), result.size() + 1, format, fill);
  } else {
    char buf[1024] = {};
    std::vsnprintf(buf, sizeof(buf), format, fill);
    result.assign(buf);
  }
  va_end(fill);
  return result;
}

}  // namespace

namespace detail {

LogLevel parse_level(std::string_view text, LogLevel fallback) {
  if (text.empty()) return fallback;
  // Order matters where words could collide: "e" is error, not emergency.
  struct Words {
    LogLevel level;
    std::initializer_list<std::string_view> words;
  };
  static const Words kTable[] = {
      {LogLevel::Debug, {"debug", "dbg", "d"}},    {LogLevel::Info, {"info", "inf", "i"}},
      {LogLevel::Notice, {"notice", "note", "n"}}, {LogLevel::Warning, {"warn", "warning", "w"}},
      {LogLevel::Error, {"error", "err", "e"}},    {LogLevel::Critical, {"critical", "crit", "c"}},
      {LogLevel::Alert, {"alert", "a"}},           {LogLevel::Emergency, {"emergency", "emerg"}},
  };
  for (const Words& entry : kTable) {
    for (std::string_view word : entry.words) {
      if (iequals(text, word)) return entry.level;
    }
  }
  // strtol needs a terminated string; the view may not be one.
  std::string copy(text);
  char* end = nullptr;
  long value = std::strtol(copy.c_str(), &end, 10);
  if (end != copy.c_str() + copy.size() || value < 0 || value > 7) return fallback;
  return static_cast<LogLevel>(value);
}

ColorMode parse_color_mode(std::string_view text, ColorMode fallback) {
  if (iequals(text, "auto")) return ColorMode::Auto;
  for (std::string_view word : {"never", "off", "0", "false"}) {
    if (iequals(text, word)) return ColorMode::Never;
  }
  for (std::string_view word : {"always", "on", "1", "true"}) {
    if (iequals(text, word)) return ColorMode::Always;
  }
  return fallback;
}

bool should_use_color(ColorMode mode, bool is_terminal) {
  if (mode == ColorMode::Never) return false;
  if (mode == ColorMode::Always) return true;
  if (env_is_set("NO_COLOR") || env_is_set("QZLLM_NO_COLOR")) return false;
  if (!is_terminal) return false;
  std::string_view term = getenv_sv("TERM");
  if (term.empty()) return true;
  return !iequals(term, "dumb");
}

std::string_view ansi_code(TextColor color) {
  switch (color) {
    case TextColor::Default:
      return "\033[0m";
    case TextColor::Black:
      return "\033[30m";
    case TextColor::Red:
      return "\033[31m";
    case TextColor::Green:
      return "\033[32m";
    case TextColor::Yellow:
      return "\033[33m";
    case TextColor::Blue:
      return "\033[34m";
    case TextColor::Magenta:
      return "\033[35m";
    case TextColor::Cyan:
      return "\033[36m";
    case TextColor::White:
      return "\033[37m";
    case TextColor::Gray:
      return "\033[90m";
  }
  return kReset;
}

}  // namespace detail

void Logger::set_level(LogLevel level) {
  ensure_initialized();
  g_level.store(static_cast<int>(level));
}

LogLevel Logger::level() {
  ensure_initialized();
  return static_cast<LogLevel>(g_level.load());
}

bool Logger::should_log(LogLevel level) {
  ensure_initialized();
  return g_level.load() >= static_cast<int>(level);
}

void Logger::set_color_mode(ColorMode mode) {
  ensure_initialized();
  g_color_mode.store(static_cast<int>(mode));
}

ColorMode Logger::color_mode() {
  ensure_initialized();
  return static_cast<ColorMode>(g_color_mode.load());
}

void Logger::log(LogLevel level, const char* file, int line, const char* func,
                 std::string_view message) {
  if (!should_log(level)) return;
  log_unfiltered(level, line, func, message);
}

void Logger::logf(LogLevel level, const char* file, int line, const char* func, const char* format,
                  ...) {
  va_list args;
  va_start(args, format);
  vlogf(level, file, line, func, format, args);
  va_end(args);
}

void Logger::vlogf(LogLevel level, const char* file, int line, const char* func, const char* format,
                   va_list args) {
  if (!should_log(level)) return;
  std::string message = vformat_printf(format, args);
  log_unfiltered(level, line, func, message);
}

void Logger::print(TextColor color, std::string_view text, bool newline, bool to_stderr) {
  ensure_initialized();
  FILE* stream = to_stderr ? stderr : stdout;
  bool use_color = use_color_for(is_tty(stream));
  std::string out(strip_trailing_newlines(text));
  if (newline) out.push_back('\n');

  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string piece;
  append_colored_piece(piece, stream, color, out, use_color);
  if (newline) clear_inplace_line_locked(stream, piece);
  write_locked(stream, piece);
}

void Logger::print_parts(std::initializer_list<ColoredPart> parts, bool newline, bool to_stderr) {
  ensure_initialized();
  FILE* stream = to_stderr ? stderr : stdout;
  bool terminal = is_tty(stream);
  bool use_color = use_color_for(terminal);

  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string out;
  if (newline || terminal) clear_inplace_line_locked(stream, out);
  // Bytes, not display columns: enough for the ASCII progress text this is used for.
  size_t width = 0;
  if (!newline && terminal) {
    for (const ColoredPart& part : parts) {
      width += static_cast<size_t>(part.text.size() -
                                   std::count(part.text.begin(), part.text.end(), '\r'));
    }
  }
  for (const ColoredPart& part : parts)
    append_colored_piece(out, stream, part.color, part.text, use_color);
  if (newline) {
    out.push_back('\n');
  } else if (terminal) {
    g_inplace.active = true;
    g_inplace.width = width;
    g_inplace.stream_file = stream;
  }
  write_locked(stream, out);
}

void Logger::finish_inplace_line() {
  ensure_initialized();
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (!g_inplace.active) return;
  FILE* stream = g_inplace.stream_file ? g_inplace.stream_file : stdout;
  g_inplace = InplaceLineState{};
  write_locked(stream, "\n");
}

void Logger::print_chat_role(std::string_view role, TextColor color, std::string_view text) {
  ensure_initialized();
  bool use_color = use_color_for(is_tty(stdout));
  text = strip_trailing_newlines(text);
  std::string out;
  out.reserve(role.size() + 2 + text.size() + 1);
  out.append(role.data(), role.size());
  out.append(": ");
  out.append(text.data(), text.size());
  out.push_back('\n');

  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string piece;
  append_colored_piece(piece, stdout, color, out, use_color);
  clear_inplace_line_locked(stdout, piece);
  write_locked(stdout, piece);
}

void Logger::set_stdout_sticky_color(TextColor color) {
  ensure_initialized();
  if (!use_color_for(is_tty(stdout))) {
    g_stdout_sticky_color.store(-1);
    return;
  }
  g_stdout_sticky_color.store(static_cast<int>(color));
  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string out(detail::ansi_code(color));
  clear_inplace_line_locked(stdout, out);
  write_locked(stdout, out);
}

void Logger::clear_stdout_sticky_color() {
  ensure_initialized();
  if (g_stdout_sticky_color.exchange(-1) < 0) return;
  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::string out(kReset);
  clear_inplace_line_locked(stdout, out);
  write_locked(stdout, out);
}

Logger::Line Logger::stream(LogLevel level, const char* file, int line, const char* func) {
  return Line(level, file, line, func, should_log(level));
}

// ---- Line ----

Logger::Line::Line(LogLevel level, const char* file, int line, const char* func, bool enabled)
    : enabled(enabled), level(level), file(file), line(line), func(func) {}

Logger::Line::~Line() {
  if (!enabled) return;
  try {
    Logger::log(level, file, line, func, text.str());
  } catch (...) {
    // A destructor must not throw; losing one diagnostic line is the lesser harm.
  }
}

Logger::Line::Line(Line&& other) noexcept
    : enabled(other.enabled),
      level(other.level),
      file(other.file),
      line(other.line),
      func(other.func),
      text(std::move(other.text)) {
  other.enabled = false;
}

Logger::Line& Logger::Line::operator=(Line&& other) noexcept {
  if (this == &other) return *this;
  enabled = other.enabled;
  level = other.level;
  file = other.file;
  line = other.line;
  func = other.func;
  text = std::move(other.text);
  other.enabled = false;
  return *this;
}

// ---- ScopedStdoutColor ----

Logger::ScopedStdoutColor::ScopedStdoutColor(TextColor color)
    : previous(g_stdout_sticky_color.load()), active(true) {
  Logger::set_stdout_sticky_color(color);
}

Logger::ScopedStdoutColor::~ScopedStdoutColor() { restore(); }

Logger::ScopedStdoutColor::ScopedStdoutColor(ScopedStdoutColor&& other) noexcept
    : previous(other.previous), active(other.active) {
  other.active = false;
}

Logger::ScopedStdoutColor& Logger::ScopedStdoutColor::operator=(
    ScopedStdoutColor&& other) noexcept {
  if (this == &other) return *this;
  restore();
  previous = other.previous;
  active = other.active;
  other.active = false;
  return *this;
}

void Logger::ScopedStdoutColor::restore() noexcept {
  if (!active) return;
  active = false;
  try {
    if (previous < 0) {
      Logger::clear_stdout_sticky_color();
    } else {
      Logger::set_stdout_sticky_color(static_cast<TextColor>(previous));
    }
  } catch (...) {
    // Called from a destructor; a lost colour change is harmless.
  }
}

}  // namespace qzllm
