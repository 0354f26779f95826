// What the decode pipeline needs to know about a source that comes over the network: which
// sources those are, how they are opened for low delay, how long to wait before opening one
// again after it broke, and how a break is named in the log.
//
// Pure functions and a small value type: safe on any thread; a Backoff belongs to the one
// pipeline thread that reconnects with it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct AVDictionary;

namespace softcard {

enum class SourceKind {
  kFile,     // read at its own pace and looped: the pipeline paces it at the frame rate
  kNetwork,  // fetched over the network (http, https, ...): paced, reopened when it breaks
  kLive,     // a stream with its own clock (rtsp, rtmp, udp, srt, rtp, tcp, ...): never paced
             // (pacing would only add delay), opened for low delay, reopened when it breaks
};

SourceKind classify_source(std::string_view input);

// Demuxer options for opening `input` (the caller frees them with av_dict_free). Live sources
// probe little; rtsp:// uses RTP over the RTSP connection (TCP),
// which passes NAT and firewalls and loses nothing, unless QZSOFT_RTSP_TRANSPORT names another
// transport ("udp", "udp_multicast", "http"). An unknown value of that variable is ignored with
// a warning, once.
AVDictionary* source_options(std::string_view input, SourceKind kind);

// Waits between attempts to reopen a broken source: 100 ms, doubling up to 1 s.
class Backoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_ = kFirst;
};

// Why a read from a network source failed, for the "lost" line: "end of stream", the error's
// own text, or `stalled_text` when the read was cut off because no data came.
std::string read_error_reason(int error, bool stalled, std::string_view stalled_text);

}  // namespace softcard
