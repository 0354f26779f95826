// FFmpeg's own diagnostics through the process's logger: one logger line per whole FFmpeg line,
// at the logger level its FFmpeg level maps to, filtered by the logger's threshold, with any
// password in a URL masked.
//
// Threads: FFmpeg logs on whatever thread calls into it; partial lines are kept per thread
// until their end arrives. install_ffmpeg_log may be called from any thread, any number of
// times: the first call installs, the rest do nothing.
#pragma once

namespace softcard {

void install_ffmpeg_log();

// While one lives on a thread, FFmpeg's lines of that thread are logged at debug level only:
// the pipeline's reopening attempts of a broken source say the same thing every time (a refused
// connection) and its own "lost" line has already said it.
class QuietFfmpegLog {
 public:
  QuietFfmpegLog();
  ~QuietFfmpegLog();
  QuietFfmpegLog(const QuietFfmpegLog&) = delete;
  QuietFfmpegLog& operator=(const QuietFfmpegLog&) = delete;
};

namespace detail {
// The logger level (qzllm::LogLevel as int) an FFmpeg level maps to.
int logger_level_of(int ffmpeg_level);
}  // namespace detail

}  // namespace softcard
