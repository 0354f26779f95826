#include "video/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "credentials.h"
#include "logger.h"

extern "C" {
#include <libavutil/log.h>
}

namespace softcard {
namespace {

using qzllm::LogLevel;

thread_local std::string t_pending;    // text of this thread's unfinished line
thread_local int t_print_prefix = 1;   // FFmpeg's "start of a line" state for this thread
thread_local int t_quiet = 0;          // QuietFfmpegLog objects alive on this thread
thread_local int t_pending_level = 0;  // most severe FFmpeg level of the pending line

void on_ffmpeg_log(void* object, int level, const char* format, va_list args) {
  // FFmpeg's own threshold first: formatting what it would not print costs time.
  if (level > av_log_get_level()) return;
  char piece[1024];
  av_log_format_line2(object, level, format, args, piece, sizeof(piece), &t_print_prefix);
  if (t_pending.empty() || level < t_pending_level) t_pending_level = level;
  t_pending += piece;
  size_t newline;
  while ((newline = t_pending.find('\n')) != std::string::npos) {
    std::string line = t_pending.substr(0, newline);
    t_pending.erase(0, newline + 1);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    LogLevel mapped = static_cast<LogLevel>(detail::logger_level_of(t_pending_level));
    if (t_quiet > 0) mapped = LogLevel::Debug;
    if (!qzllm::Logger::should_log(mapped)) continue;
    qzllm::Logger::log(mapped, __FILE__, 0, "ffmpeg", qzllm::mask_credentials(line));
  }
}

}  // namespace

namespace detail {
int logger_level_of(int ffmpeg_level) {
  if (ffmpeg_level <= AV_LOG_FATAL) return static_cast<int>(LogLevel::Critical);
  if (ffmpeg_level <= AV_LOG_ERROR) return static_cast<int>(LogLevel::Error);
  if (ffmpeg_level <= AV_LOG_WARNING) return static_cast<int>(LogLevel::Warning);
  // FFmpeg's information is per-stream detail (encoder settings and statistics, stream
  // layouts), which belongs with debugging rather than with the run's own information.
  return static_cast<int>(LogLevel::Debug);
}
}  // namespace detail

void install_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    // FFmpeg's warnings are mostly about single damaged packets of a stream (concealed
    // errors, missing references after a reconnect); only its errors reach the log unless
    // the logger runs at debug level, where FFmpeg's details are wanted too.
    if (av_log_get_level() == AV_LOG_INFO)
      av_log_set_level(qzllm::Logger::should_log(LogLevel::Debug) ? AV_LOG_VERBOSE : AV_LOG_ERROR);
    av_log_set_callback(&on_ffmpeg_log);
  });
}

QuietFfmpegLog::QuietFfmpegLog() { ++t_quiet; }
QuietFfmpegLog::~QuietFfmpegLog() { --t_quiet; }

}  // namespace softcard
