#include "video/network_source.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "logger.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace softcard {
namespace {

std::string scheme_of(std::string_view input) {
  const size_t mark = input.find("://");
  if (mark == std::string_view::npos) return {};
  std::string scheme(input.substr(0, mark));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme;
}

// The transport of rtsp:// sources: QZSOFT_RTSP_TRANSPORT when it names one FFmpeg knows.
const char* rtsp_transport() {
  static const char* transport = [] {
    const char* value = std::getenv("QZSOFT_RTSP_TRANSPORT");
    if (value == nullptr || *value == '\0') return "tcp";
    for (const char* known : {"tcp", "udp", "udp_multicast", "http", "https"})
      if (std::string_view(value) == known) return known;
    QZLLM_LOGF(qzllm::LogLevel::Warning,
               "QZSOFT_RTSP_TRANSPORT=%s is no RTSP transport (tcp, udp, udp_multicast, http, "
               "https); using tcp",
               value);
    return "tcp";
  }();
  return transport;
}

}  // namespace

SourceKind classify_source(std::string_view input) {
  const std::string scheme = scheme_of(input);
  if (scheme.empty() || scheme == "file" || scheme == "pipe") return SourceKind::kFile;
  for (const char* live : {"rtsp", "rtsps", "rtmp", "rtmps", "rtmpt", "rtmpe", "rtp", "srtp", "udp",
                           "srt", "tcp", "rist", "zmq"}) {
    if (scheme == live) return SourceKind::kLive;
  }
  return SourceKind::kNetwork;
}

AVDictionary* source_options(std::string_view input, SourceKind kind) {
  AVDictionary* options = nullptr;
  if (kind != SourceKind::kLive) return options;
  // Probing stops after half a second of stream: a camera states its format in its first
  // packets. The packets read while probing are kept and decoded (without "nobuffer", which
  // would drop them: half a second of pictures lost at every reconnection), then delivered at
  // once, as live frames are not paced.
  av_dict_set(&options, "probesize", "500000", 0);
  av_dict_set(&options, "analyzeduration", "500000", 0);
  const std::string scheme = scheme_of(input);
  if (scheme == "rtsp" || scheme == "rtsps") {
    av_dict_set(&options, "rtsp_transport", rtsp_transport(), 0);
  }
  return options;
}

std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds delay = delay_;
  delay_ = std::min(delay_ * 2, kLongest);
  return delay;
}

std::string read_error_reason(int error, bool stalled, std::string_view stalled_text) {
  if (stalled) return std::string(stalled_text);
  if (error == AVERROR_EOF) return "end of stream";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof(text));
  return text;
}

}  // namespace softcard
