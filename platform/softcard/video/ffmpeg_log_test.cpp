// FFmpeg's log through the logger: whole lines only, per thread, levels mapped, the logger's
// threshold applied, passwords masked.
#include "video/ffmpeg_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"

extern "C" {
#include <libavutil/log.h>
}

namespace softcard {
namespace {

using qzllm::Logger;
using qzllm::LogLevel;

// What the process writes to standard error while it lives, as lines.
class StderrLines {
 public:
  StderrLines() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    char path[] = "/tmp/ffmpeg-log-test.XXXXXX";
    file_ = mkstemp(path);
    path_ = path;
    dup2(file_, STDERR_FILENO);
  }
  ~StderrLines() {
    restore();
    close(file_);
    std::remove(path_.c_str());
  }
  std::vector<std::string> take() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int file_ = -1;
  std::string path_;
};

// The message of a logger line ("HH:MM:SS.mmm ERR ffmpeg:0 | message"): from its tag on.
std::string without_time(const std::string& line) {
  const size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

class FfmpegLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ffmpeg_log();
    Logger::set_color_mode(qzllm::ColorMode::Never);
    Logger::set_level(LogLevel::Info);
  }
};

TEST_F(FfmpegLogTest, LevelsMapToTheLoggers) {
  const std::pair<int, LogLevel> cases[] = {
      {AV_LOG_PANIC, LogLevel::Critical}, {AV_LOG_FATAL, LogLevel::Critical},
      {AV_LOG_ERROR, LogLevel::Error},    {AV_LOG_WARNING, LogLevel::Warning},
      {AV_LOG_INFO, LogLevel::Debug},     {AV_LOG_VERBOSE, LogLevel::Debug},
      {AV_LOG_DEBUG, LogLevel::Debug},    {AV_LOG_TRACE, LogLevel::Debug},
  };
  for (const auto& [ffmpeg, logger] : cases)
    EXPECT_EQ(detail::logger_level_of(ffmpeg), static_cast<int>(logger)) << ffmpeg;
}

TEST_F(FfmpegLogTest, PiecesBecomeOneMaskedLoggerLine) {
  StderrLines err;
  av_log(nullptr, AV_LOG_ERROR, "Connection to %s ", "rtsp://cam:pw@10.1.1.1/x");
  av_log(nullptr, AV_LOG_ERROR, "failed: %s", "Connection refused");
  av_log(nullptr, AV_LOG_ERROR, "\n");
  const std::vector<std::string> lines = err.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]),
            "ERR ffmpeg:0 | Connection to rtsp://cam:***@10.1.1.1/x failed: Connection refused");
}

TEST_F(FfmpegLogTest, LinesOfTwoThreadsStayApart) {
  StderrLines err;
  av_log(nullptr, AV_LOG_ERROR, "first half ");
  std::thread other([] { av_log(nullptr, AV_LOG_ERROR, "other thread's line\n"); });
  other.join();
  av_log(nullptr, AV_LOG_ERROR, "second half\n");
  const std::vector<std::string> lines = err.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_time(lines[0]), "ERR ffmpeg:0 | other thread's line");
  EXPECT_EQ(without_time(lines[1]), "ERR ffmpeg:0 | first half second half");
}

TEST_F(FfmpegLogTest, ThresholdAndQuietScopeDropLines) {
  StderrLines err;
  Logger::set_level(LogLevel::Critical);
  av_log(nullptr, AV_LOG_ERROR, "below the logger's threshold\n");
  Logger::set_level(LogLevel::Info);
  {
    QuietFfmpegLog quiet;
    av_log(nullptr, AV_LOG_ERROR, "said while reconnecting\n");
  }
  av_log(nullptr, AV_LOG_WARNING, "below FFmpeg's own level\n");
  av_log(nullptr, AV_LOG_FATAL, "kept\n");
  const std::vector<std::string> lines = err.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(without_time(lines[0]), "CRT ffmpeg:0 | kept");
}

}  // namespace
}  // namespace softcard
