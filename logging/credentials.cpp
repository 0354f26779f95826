#include "credentials.h"

namespace qzllm {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the authority ends: the path, query or fragment begins, or the URL itself ends inside a
// line of text.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this has been handled
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    size_t scheme = mark;
    while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < mark && !is_letter(text[scheme])) ++scheme;
    if (scheme == mark) continue;  // no scheme: not a URL
    const size_t start = mark + 3;
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const size_t at = text.rfind('@', end == start ? start : end - 1);
    if (at == std::string_view::npos || at < start || at >= end) continue;
    const size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;  // a user without a password
    out.append(text.substr(copied, colon + 1 - copied));
    out.append("***");
    copied = at;
    mark = at - 2;  // the next search starts just after the '@'
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qzllm
