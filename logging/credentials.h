// Masking of passwords in URLs, so that a camera's credentials (rtsp://user:secret@host/...)
// never reach a log line, an event or a report.
//
// Stateless and pure: safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace qzllm {

// `text` with the password of every URL in it replaced by "***": rtsp://user:secret@host/x
// becomes rtsp://user:***@host/x. A URL is a scheme (a letter, then letters, digits, '+', '-'
// or '.') followed by "://"; its authority runs to the first '/', '?', '#', whitespace or quote,
// and its user information to the last '@' inside the authority (FFmpeg splits a URL the same
// way, so what is masked is exactly what would be sent as the password, '@' included). User
// information without ':' has no password and is kept. Works on a bare URL and on a whole line.
std::string mask_credentials(std::string_view text);

}  // namespace qzllm
