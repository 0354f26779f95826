#include "logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qzllm {
namespace {

// The descriptor of the real standard output, and whether a test has redirected it.
const int g_console_fd = dup(STDOUT_FILENO);
bool g_stdout_captured = false;

// GoogleTest reports failures on standard output; while a test has redirected it, the report
// would vanish into the captured bytes. Repeat it on the real console then.
class CapturedFailurePrinter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!g_stdout_captured || !result.failed()) return;
    dprintf(g_console_fd, "%s:%d: Failure (while standard output was captured)\n%s\n",
            result.file_name() ? result.file_name() : "?", result.line_number(), result.summary());
  }
};
const bool g_printer_installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CapturedFailurePrinter);
  return true;
}();

// Points the descriptor of stdout or stderr at a temporary file or at the slave side of a
// pseudo-terminal until destroyed, so the real logger's bytes can be read back.
class Capture {
 public:
  enum class Kind { kFile, kTerminal };

  Capture(FILE* stream, Kind kind) : stream_(stream), fd_(fileno(stream)) {
    std::fflush(stream_);
    saved_ = dup(fd_);
    if (kind == Kind::kFile) {
      char path[] = "/tmp/logger_test_XXXXXX";
      sink_ = mkstemp(path);
      unlink(path);
    } else {
      EXPECT_EQ(openpty(&master_, &sink_, nullptr, nullptr, nullptr), 0);
      // Raw mode: no "\n" -> "\r\n" translation, so the bytes read are the bytes written.
      termios tio{};
      tcgetattr(sink_, &tio);
      cfmakeraw(&tio);
      tcsetattr(sink_, TCSANOW, &tio);
    }
    dup2(sink_, fd_);
    if (stream_ == stdout) g_stdout_captured = true;
  }

  ~Capture() {
    std::fflush(stream_);
    if (stream_ == stdout) g_stdout_captured = false;
    dup2(saved_, fd_);
    close(saved_);
    close(sink_);
    if (master_ >= 0) close(master_);
  }

  // Everything written since the previous call. `flush` = false reads only what has already
  // reached the descriptor, leaving the stdio buffer alone.
  std::string Take(bool flush = true) {
    if (flush) std::fflush(stream_);
    return master_ >= 0 ? TakeTerminal() : TakeFile();
  }

 private:
  std::string TakeFile() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = pread(sink_, buf, sizeof(buf), static_cast<off_t>(offset_))) > 0) {
      out.append(buf, static_cast<size_t>(n));
      offset_ += static_cast<size_t>(n);
    }
    return out;
  }

  // A pty hands bytes over asynchronously; a marker written behind the output tells when all
  // of it has arrived.
  std::string TakeTerminal() {
    static const std::string kMarker = "\x01<end>\x01";
    EXPECT_EQ(write(sink_, kMarker.data(), kMarker.size()), static_cast<ssize_t>(kMarker.size()));
    std::string out;
    char buf[4096];
    while (out.size() < kMarker.size() ||
           out.compare(out.size() - kMarker.size(), kMarker.size(), kMarker) != 0) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) {
        ADD_FAILURE() << "terminal output did not arrive";
        return out;
      }
      ssize_t n = read(master_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    out.resize(out.size() - kMarker.size());
    return out;
  }

  FILE* stream_;
  int fd_;
  int saved_ = -1;
  int sink_ = -1;    // file, or pty slave
  int master_ = -1;  // pty master; -1 for a file
  size_t offset_ = 0;
};

// Replaces every "HH:MM:SS.mmm" by "TS" so whole outputs can be compared exactly.
std::string MaskTimes(const std::string& text) {
  static const std::regex kTime(R"(\d\d:\d\d:\d\d\.\d{3})");
  return std::regex_replace(text, kTime, "TS");
}

struct LogLine {
  std::string timestamp;
  std::string rest;  // everything after the timestamp and its blank
};

// Splits output into lines and checks each starts with a well-formed timestamp.
std::vector<LogLine> ParseLines(const std::string& text) {
  static const std::regex kLine(R"(^(\d\d:\d\d:\d\d\.\d{3}) ([^\n]*)$)");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line in: " << text;
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      lines.push_back({m[1], m[2]});
    } else {
      ADD_FAILURE() << "malformed line: " << line;
    }
    start = nl + 1;
  }
  return lines;
}

// Sets one environment variable for the scope; nullptr unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

 private:
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::set_level(LogLevel::Info);
    Logger::set_color_mode(ColorMode::Never);
  }
  void TearDown() override {
    // Leave no pending rewritable line or sticky colour for the next test, and keep the bytes
    // that ends them off the real console.
    Capture out(stdout, Capture::Kind::kFile);
    Capture err(stderr, Capture::Kind::kFile);
    Logger::finish_inplace_line();
    Logger::clear_stdout_sticky_color();
  }

  // Colour decisions in Auto mode read these; the outer environment must not leak in.
  ScopedEnv no_color_{"NO_COLOR", nullptr};
  ScopedEnv qzllm_no_color_{"QZLLM_NO_COLOR", nullptr};
};

TEST(LoggerParseTest, LevelTable) {
  struct Case {
    std::string_view text;
    LogLevel expected;
  };
  const Case cases[] = {
      {"WARNING", LogLevel::Warning},
      {"w", LogLevel::Warning},
      {"4", LogLevel::Warning},
      {" 4", LogLevel::Warning},  // strtol skips leading blanks
      {"+4", LogLevel::Warning},
      {"e", LogLevel::Error},  // not emergency
      {"EMERG", LogLevel::Emergency},
      {"a", LogLevel::Alert},
      {"Crit", LogLevel::Critical},
      {"note", LogLevel::Notice},
      {"dbg", LogLevel::Debug},
      {"0", LogLevel::Emergency},
      {"7", LogLevel::Debug},
      {"8", LogLevel::Info},
      {"-1", LogLevel::Info},
      {"4 ", LogLevel::Info},  // trailing blank: not the whole text is a number
      {"4x", LogLevel::Info},
      {std::string_view("4\0", 2), LogLevel::Info},
      {"verbose", LogLevel::Info},
      {"warnings", LogLevel::Info},
      {"", LogLevel::Info},
      {" ", LogLevel::Info},
      {"99999999999999999999999", LogLevel::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parse_level(c.text, LogLevel::Info), c.expected)
        << "text \"" << std::string(c.text) << "\"";
  }
  EXPECT_EQ(detail::parse_level("bogus", LogLevel::Critical), LogLevel::Critical);
}

TEST(LoggerParseTest, ColorModeTable) {
  struct Case {
    std::string_view text;
    ColorMode expected;
  };
  const Case cases[] = {
      {"auto", ColorMode::Auto},   {"yes", ColorMode::Auto},      {"", ColorMode::Auto},
      {"NEVER", ColorMode::Never}, {"off", ColorMode::Never},     {"0", ColorMode::Never},
      {"False", ColorMode::Never}, {"always", ColorMode::Always}, {"On", ColorMode::Always},
      {"1", ColorMode::Always},    {"TRUE", ColorMode::Always},   {"always ", ColorMode::Auto},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parse_color_mode(c.text, ColorMode::Auto), c.expected)
        << "text \"" << std::string(c.text) << "\"";
  }
  EXPECT_EQ(detail::parse_color_mode("yes", ColorMode::Never), ColorMode::Never);
}

TEST(LoggerParseTest, ColorDecisionTable) {
  struct Case {
    ColorMode mode;
    const char* no_color;        // nullptr = unset
    const char* qzllm_no_color;  // nullptr = unset
    const char* term;            // nullptr = unset
    bool terminal;
    bool expected;
  };
  const Case cases[] = {
      {ColorMode::Never, nullptr, nullptr, "xterm", true, false},
      {ColorMode::Always, "1", nullptr, "dumb", false, true},
      {ColorMode::Auto, nullptr, nullptr, "xterm", true, true},
      {ColorMode::Auto, nullptr, nullptr, "xterm", false, false},
      {ColorMode::Auto, nullptr, nullptr, nullptr, true, true},
      {ColorMode::Auto, nullptr, nullptr, "", true, true},
      {ColorMode::Auto, nullptr, nullptr, "Dumb", true, false},
      {ColorMode::Auto, nullptr, nullptr, "DUMB", true, false},
      {ColorMode::Auto, nullptr, nullptr, "dumb-ish", true, true},
      {ColorMode::Auto, "", nullptr, "xterm", true, true},  // empty NO_COLOR is "not set"
      {ColorMode::Auto, "1", nullptr, "xterm", true, false},
      {ColorMode::Auto, nullptr, "yes", "xterm", true, false},
  };
  for (const Case& c : cases) {
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv qzllm_no_color("QZLLM_NO_COLOR", c.qzllm_no_color);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(detail::should_use_color(c.mode, c.terminal), c.expected)
        << "mode " << static_cast<int>(c.mode) << " NO_COLOR "
        << (c.no_color ? c.no_color : "(unset)") << " QZLLM_NO_COLOR "
        << (c.qzllm_no_color ? c.qzllm_no_color : "(unset)") << " TERM "
        << (c.term ? c.term : "(unset)") << " terminal " << c.terminal;
  }
}

// Configuration is read once per process, so each case runs in a fresh one.
TEST(LoggerEnvTest, StartupFromEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* level;           // QZLLM_LOG_LEVEL
    const char* color;           // QZLLM_COLOR
    const char* no_color;        // NO_COLOR
    const char* qzllm_no_color;  // QZLLM_NO_COLOR
    const char* expected;        // "level=L mode=M"
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "level=6 mode=0"},
      {"WARNING", "always", nullptr, nullptr, "level=4 mode=2"},
      {"8", "yes", nullptr, nullptr, "level=6 mode=0"},
      {"debug", "always", "1", nullptr, "level=7 mode=1"},
      {"", "always", "", nullptr, "level=6 mode=2"},
      {"e", "on", nullptr, "1", "level=3 mode=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          auto set = [](const char* name, const char* value) {
            value ? setenv(name, value, 1) : unsetenv(name);
          };
          set("QZLLM_LOG_LEVEL", c.level);
          set("QZLLM_COLOR", c.color);
          set("NO_COLOR", c.no_color);
          set("QZLLM_NO_COLOR", c.qzllm_no_color);
          std::fprintf(stderr, "level=%d mode=%d\n", static_cast<int>(Logger::level()),
                       static_cast<int>(Logger::color_mode()));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.expected);
  }
}

TEST(LoggerEnvTest, CallerSettingsSurviveStartup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QZLLM_LOG_LEVEL", "error", 1);
        setenv("QZLLM_COLOR", "always", 1);
        unsetenv("NO_COLOR");
        unsetenv("QZLLM_NO_COLOR");
        // The very first logger call in this process: the environment must not undo it.
        Logger::set_level(LogLevel::Debug);
        Logger::set_color_mode(ColorMode::Never);
        setenv("QZLLM_LOG_LEVEL", "0", 1);
        std::fprintf(stderr, "level=%d mode=%d debug=%d\n", static_cast<int>(Logger::level()),
                     static_cast<int>(Logger::color_mode()),
                     Logger::should_log(LogLevel::Debug) ? 1 : 0);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "level=7 mode=1 debug=1");
}

TEST_F(LoggerTest, LineFormat) {
  Capture out(stdout, Capture::Kind::kFile);
  Capture err(stderr, Capture::Kind::kFile);
  Logger::log(LogLevel::Error, "plugins/x/y", 364, "sub_init", "prepare_io failed.");
  std::vector<LogLine> lines = ParseLines(err.Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, "ERR sub_init:364 | prepare_io failed.");
  EXPECT_EQ(out.Take(), "");

  Logger::log(LogLevel::Info, "f", 1, nullptr, "null");
  Logger::log(LogLevel::Info, "f", -2, "", "empty");
  // A prefix beyond 255 characters is cut; the message still follows it.
  const std::string long_name(300, 'n');
  Logger::log(LogLevel::Info, "f", 3, long_name.c_str(), "tail");
  lines = ParseLines(out.Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rest, "INF ?:1 | null");
  EXPECT_EQ(lines[1].rest, "INF ?:-2 | empty");
  EXPECT_EQ(lines[2].rest, "INF " + std::string(255 - 17, 'n') + "tail");
}

TEST_F(LoggerTest, PasswordsInUrlsAreMaskedOnEveryPath) {
  Capture err(stderr, Capture::Kind::kFile);
  Logger::log(LogLevel::Warning, "f", 1, "fn", "open rtsp://u:pw@cam/a failed");
  Logger::logf(LogLevel::Warning, "f", 2, "fn", "open %s failed", "rtsp://u:pw@cam/b");
  QZLLM_LOG(LogLevel::Warning) << "open "
                               << "rtsp://u:pw@cam/c";
  const std::vector<LogLine> lines = ParseLines(err.Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rest, "WRN fn:1 | open rtsp://u:***@cam/a failed");
  EXPECT_EQ(lines[1].rest, "WRN fn:2 | open rtsp://u:***@cam/b failed");
  EXPECT_NE(lines[2].rest.find("open rtsp://u:***@cam/c"), std::string::npos) << lines[2].rest;
}

TEST_F(LoggerTest, MessageSplitting) {
  struct Case {
    std::string message;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {""}},         {"a\n\nb\r\n", {"a", "", "b"}},
      {"x\ry", {"x\ry"}},  // an inner carriage return stays
      {"\n\r\n", {""}},   {"a\r\n\n\r", {"a"}},
      {"\nz", {"", "z"}},
  };
  Capture out(stdout, Capture::Kind::kFile);
  for (const Case& c : cases) {
    Logger::log(LogLevel::Info, "f", 9, "fn", c.message);
    std::vector<LogLine> lines = ParseLines(out.Take());
    ASSERT_EQ(lines.size(), c.pieces.size()) << "message \"" << c.message << "\"";
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rest, "INF fn:9 | " + c.pieces[i]) << "message \"" << c.message << "\"";
      EXPECT_EQ(lines[i].timestamp, lines[0].timestamp);
    }
  }
}

TEST_F(LoggerTest, LevelTagsColoursAndStreams) {
  struct Case {
    int level;
    const char* tag;
    const char* color;
    bool to_stderr;
  };
  const Case cases[] = {
      {0, "EMG", "\033[31m", true},  {1, "ALT", "\033[31m", true},  {2, "CRT", "\033[31m", true},
      {3, "ERR", "\033[31m", true},  {4, "WRN", "\033[33m", true},  {5, "NTC", "\033[35m", false},
      {6, "INF", "\033[32m", false}, {7, "DBG", "\033[90m", false}, {-1, "UNK", "\033[0m", true},
      {9, "UNK", "\033[0m", false},
  };
  // Above Debug, so that the unknown level 9 passes the filter too.
  Logger::set_level(static_cast<LogLevel>(9));
  Logger::set_color_mode(ColorMode::Always);
  Capture out(stdout, Capture::Kind::kFile);
  Capture err(stderr, Capture::Kind::kFile);
  for (const Case& c : cases) {
    Logger::log(static_cast<LogLevel>(c.level), "f", 5, "fn", "m");
    std::string expected = std::string(c.color) + "TS " + c.tag + " fn:5 | m\n\033[0m";
    EXPECT_EQ(MaskTimes((c.to_stderr ? err : out).Take()), expected) << "level " << c.level;
    EXPECT_EQ((c.to_stderr ? out : err).Take(), "") << "level " << c.level;
  }
}

TEST_F(LoggerTest, FilterDropsLessSevereLevels) {
  Capture out(stdout, Capture::Kind::kFile);
  EXPECT_TRUE(Logger::should_log(LogLevel::Info));
  EXPECT_FALSE(Logger::should_log(LogLevel::Debug));
  Logger::log(LogLevel::Debug, "f", 1, "fn", "dropped");
  Logger::logf(LogLevel::Debug, "f", 1, "fn", "dropped %d", 1);
  QZLLM_LOG(LogLevel::Debug) << "dropped";
  EXPECT_EQ(out.Take(), "");

  Logger::set_level(LogLevel::Debug);
  Logger::log(LogLevel::Debug, "f", 1, "fn", "kept");
  ASSERT_EQ(ParseLines(out.Take()).size(), 1u);
}

TEST_F(LoggerTest, PrintfFormatting) {
  Capture out(stdout, Capture::Kind::kFile);
  Logger::logf(LogLevel::Info, "f", 2, "fn", "ret=0x%x devid=%d %s", 255u, 0, "ok");
  Logger::logf(LogLevel::Info, "f", 2, "fn", nullptr);
  Logger::logf(LogLevel::Info, "f", 2, "fn", "%s", "");
  // Longer than the 1024-byte fallback buffer: must come through whole.
  const std::string big(3000, 'b');
  Logger::logf(LogLevel::Info, "f", 2, "fn", "<%s>", big.c_str());
  QZLLM_LOGF(LogLevel::Info, "n=%d", 7);
  std::vector<LogLine> lines = ParseLines(out.Take());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rest, "INF fn:2 | ret=0xff devid=0 ok");
  EXPECT_EQ(lines[1].rest, "INF fn:2 | ");
  EXPECT_EQ(lines[2].rest, "INF fn:2 | ");
  EXPECT_EQ(lines[3].rest, "INF fn:2 | <" + big + ">");
  EXPECT_TRUE(std::regex_match(lines[4].rest, std::regex(R"(INF TestBody:\d+ \| n=7)")))
      << lines[4].rest;
}

TEST_F(LoggerTest, StreamLinesLogOnceWhenDestroyed) {
  Capture out(stdout, Capture::Kind::kFile);
  QZLLM_LOG(LogLevel::Info) << "n=" << 42 << ' ' << std::hex << 255;
  {
    Logger::Line a = Logger::stream(LogLevel::Notice, "f", 3, "fn");
    a << "first";
    Logger::Line b = std::move(a);
    b << " second";
  }
  {
    Logger::Line target = Logger::stream(LogLevel::Warning, "f", 4, "fn");
    target << "never logged";
    Logger::Line source = Logger::stream(LogLevel::Info, "f", 5, "fn");
    source << "replacement";
    target = std::move(source);
  }
  std::vector<LogLine> lines = ParseLines(out.Take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0].rest, std::regex(R"(INF TestBody:\d+ \| n=42 ff)")))
      << lines[0].rest;
  EXPECT_EQ(lines[1].rest, "NTC fn:3 | first second");
  EXPECT_EQ(lines[2].rest, "INF fn:5 | replacement");
}

TEST_F(LoggerTest, PrintAndChatRole) {
  Capture out(stdout, Capture::Kind::kFile);
  Capture err(stderr, Capture::Kind::kFile);
  Logger::print(TextColor::Green, "done\r\n\n");
  Logger::print(TextColor::Green, "no newline\n", false);
  Logger::print(TextColor::Red, "to stderr", true, true);
  Logger::print_chat_role("user", TextColor::Cyan, "hello\n");
  EXPECT_EQ(out.Take(), "done\nno newlineuser: hello\n");
  EXPECT_EQ(err.Take(), "to stderr\n");

  Logger::set_color_mode(ColorMode::Always);
  Logger::print(TextColor::Green, "g");
  Logger::print_chat_role("bot", TextColor::Cyan, "hi");
  Logger::print(static_cast<TextColor>(42), "odd", false);
  EXPECT_EQ(out.Take(),
            "\033[32mg\n\033[0m"
            "\033[36mbot: hi\n\033[0m"
            "\033[0modd\033[0m");
}

TEST_F(LoggerTest, StickyColourFollowsEveryPieceOnStdoutOnly) {
  Logger::set_color_mode(ColorMode::Always);
  Capture out(stdout, Capture::Kind::kFile);
  Capture err(stderr, Capture::Kind::kFile);
  Logger::set_stdout_sticky_color(TextColor::Cyan);
  Logger::log(LogLevel::Info, "f", 1, "fn", "a\nb");
  Logger::print_parts({{TextColor::Red, "r"}, {TextColor::Green, "g"}});
  Logger::log(LogLevel::Error, "f", 2, "fn", "e");
  EXPECT_EQ(MaskTimes(out.Take()),
            "\033[36m"
            "\033[32mTS INF fn:1 | a\n\033[0m\033[36m"
            "\033[32mTS INF fn:1 | b\n\033[0m\033[36m"
            "\033[31mr\033[0m\033[36m\033[32mg\033[0m\033[36m\n");
  EXPECT_EQ(MaskTimes(err.Take()), "\033[31mTS ERR fn:2 | e\n\033[0m");

  Logger::clear_stdout_sticky_color();
  Logger::clear_stdout_sticky_color();  // nothing left to clear: writes nothing
  Logger::print(TextColor::Red, "r");
  EXPECT_EQ(out.Take(), "\033[0m\033[31mr\n\033[0m");

  // With colour off the sticky colour is neither emitted nor remembered.
  Logger::set_color_mode(ColorMode::Never);
  Logger::set_stdout_sticky_color(TextColor::Cyan);
  Logger::set_color_mode(ColorMode::Always);
  Logger::print(TextColor::Red, "r");
  EXPECT_EQ(out.Take(), "\033[31mr\n\033[0m");
}

TEST_F(LoggerTest, ScopedStdoutColourRestoresPrevious) {
  Logger::set_color_mode(ColorMode::Always);
  Capture out(stdout, Capture::Kind::kFile);
  {
    Logger::ScopedStdoutColor outer(TextColor::Red);
    {
      Logger::ScopedStdoutColor inner(TextColor::Blue);
      EXPECT_EQ(out.Take(), "\033[31m\033[34m");
    }
    EXPECT_EQ(out.Take(), "\033[31m");
    Logger::ScopedStdoutColor moved(std::move(outer));
  }
  // Only the moved-to guard restores, once.
  EXPECT_EQ(out.Take(), "\033[0m");
  Logger::print(TextColor::Green, "g");
  EXPECT_EQ(out.Take(), "\033[32mg\n\033[0m");
}

TEST_F(LoggerTest, PartsRunOnWhenNotATerminal) {
  Capture out(stdout, Capture::Kind::kFile);
  Logger::print_parts({{TextColor::Green, "a"}, {TextColor::Red, "b"}});
  Logger::print_parts({{TextColor::Green, "c"}}, false);
  Logger::print_parts({{TextColor::Green, "d"}}, false);
  Logger::log(LogLevel::Info, "f", 1, "fn", "m");
  EXPECT_EQ(MaskTimes(out.Take()), "ab\ncdTS INF fn:1 | m\n");

  Logger::set_color_mode(ColorMode::Always);
  Logger::print_parts({{TextColor::Green, "a"}, {TextColor::Red, ""}});
  EXPECT_EQ(out.Take(), "\033[32ma\033[0m\033[31m\033[0m\n");
}

TEST_F(LoggerTest, RewritableLineIsErasedOnTerminal) {
  Capture out(stdout, Capture::Kind::kTerminal);
  // Width counts bytes other than '\r': 3 + 3 = 6.
  Logger::print_parts({{TextColor::Default, "50%\r"}, {TextColor::Green, "abc"}}, false);
  Logger::print_parts({{TextColor::Default, "60%"}}, false);
  Logger::log(LogLevel::Info, "f", 1, "fn", "done");
  EXPECT_EQ(MaskTimes(out.Take()), "50%\rabc\r      \r60%\r   \rTS INF fn:1 | done\n");

  // Wider than one chunk of spaces.
  const std::string wide(100, 'x');
  Logger::print_parts({{TextColor::Default, wide}}, false);
  Logger::print_chat_role("user", TextColor::Cyan, "hi");
  EXPECT_EQ(out.Take(), wide + "\r" + std::string(100, ' ') + "\ruser: hi\n");

  // A newline print wipes the line; one without a newline runs on after it.
  Logger::print_parts({{TextColor::Default, "ab"}}, false);
  Logger::print(TextColor::Default, "cd", false);
  Logger::print(TextColor::Default, "ef");
  EXPECT_EQ(out.Take(), "abcd\r  \ref\n");

  // Finishing keeps the line and ends the pending state.
  Logger::print_parts({{TextColor::Default, "p"}}, false);
  Logger::finish_inplace_line();
  Logger::finish_inplace_line();
  Logger::print(TextColor::Default, "q");
  EXPECT_EQ(out.Take(), "p\nq\n");

  // Empty parts leave a pending line of width zero: the erase is a lone "\r".
  Logger::print_parts({{TextColor::Default, "\r"}}, false);
  Logger::print(TextColor::Default, "z");
  EXPECT_EQ(out.Take(), "\r\rz\n");
}

// Standard output keeps its bytes in a buffer; a log line on standard error must not appear
// before the progress line on standard output has actually been wiped.
TEST_F(LoggerTest, EraseReachesTheOtherStreamBeforeTheLogLine) {
  Capture out(stdout, Capture::Kind::kTerminal);
  Capture err(stderr, Capture::Kind::kFile);
  Logger::print_parts({{TextColor::Default, "abc"}}, false);
  EXPECT_EQ(out.Take(), "abc");
  Logger::log(LogLevel::Error, "f", 1, "fn", "oops");
  EXPECT_EQ(out.Take(/*flush=*/false), "\r   \r");
  EXPECT_EQ(MaskTimes(err.Take()), "TS ERR fn:1 | oops\n");
}

TEST_F(LoggerTest, AutoColourOnTerminalFollowsTerm) {
  Logger::set_color_mode(ColorMode::Auto);
  {
    Capture out(stdout, Capture::Kind::kTerminal);
    ScopedEnv term("TERM", nullptr);
    Logger::print(TextColor::Green, "g");
    EXPECT_EQ(out.Take(), "\033[32mg\n\033[0m");
  }
  {
    Capture out(stdout, Capture::Kind::kTerminal);
    ScopedEnv term("TERM", "Dumb");
    Logger::print(TextColor::Green, "g");
    Logger::set_stdout_sticky_color(TextColor::Red);
    EXPECT_EQ(out.Take(), "g\n");
  }
  {
    Capture out(stdout, Capture::Kind::kFile);
    ScopedEnv term("TERM", "xterm");
    Logger::print(TextColor::Green, "g");
    EXPECT_EQ(out.Take(), "g\n");
  }
}

TEST_F(LoggerTest, ConcurrentMultiLineMessagesStayTogether) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 100;
  Capture out(stdout, Capture::Kind::kFile);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string id = std::to_string(t);
      for (int i = 0; i < kMessages; ++i) {
        Logger::log(LogLevel::Info, "f", 1, "fn", id + "\n" + id + "\n" + id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<LogLine> lines = ParseLines(out.Take());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages * 3));
  for (size_t i = 0; i < lines.size(); i += 3) {
    EXPECT_EQ(lines[i + 1].rest, lines[i].rest);
    EXPECT_EQ(lines[i + 2].rest, lines[i].rest);
  }
}

}  // namespace
}  // namespace qzllm
