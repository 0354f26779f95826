#include "credentials.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  const char* masked;
};

TEST(MaskCredentials, MasksThePasswordOfEveryUrlAndNothingElse) {
  const Case cases[] = {
      {"rtsp://user:secret@10.0.0.5:554/stream1", "rtsp://user:***@10.0.0.5:554/stream1"},
      {"rtsp://10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
      {"rtsp://admin@cam.local/live", "rtsp://admin@cam.local/live"},  // user only
      {"rtsp://admin:p@ss@cam.local/live", "rtsp://admin:***@cam.local/live"},
      {"rtsp://admin:pa:ss@cam.local", "rtsp://admin:***@cam.local"},
      {"rtsp://u:pw@[fe80::1]:8554/x", "rtsp://u:***@[fe80::1]:8554/x"},
      {"rtsp://[fe80::1]:8554/x", "rtsp://[fe80::1]:8554/x"},
      {"rtsp://u:@host/x", "rtsp://u:***@host/x"},
      {"rtmp://pub:key@host/live/a?token=1", "rtmp://pub:***@host/live/a?token=1"},
      // An '@' after the authority belongs to the path.
      {"rtsp://host:554/a@b", "rtsp://host:554/a@b"},
      {"http://host/x?u=a:b@c", "http://host/x?u=a:b@c"},
      // Not URLs.
      {"out/crossing.mp4", "out/crossing.mp4"},
      {"user:secret@host", "user:secret@host"},
      {"://u:p@host", "://u:p@host"},
      {"", ""},
      // Inside lines of text, several URLs, quoted.
      {"Source rtsp://a:b@h1/x lost (Connection refused), reconnecting",
       "Source rtsp://a:***@h1/x lost (Connection refused), reconnecting"},
      {"from rtsp://a:b@h1/x to rtmp://c:d@h2/y", "from rtsp://a:***@h1/x to rtmp://c:***@h2/y"},
      {"\"input\":\"rtsp://a:b@h\"", "\"input\":\"rtsp://a:***@h\""},
      {"[tcp @ 0x55d0] Connection to tcp://127.0.0.1:4?timeout=0 failed",
       "[tcp @ 0x55d0] Connection to tcp://127.0.0.1:4?timeout=0 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(qzllm::mask_credentials(c.text), c.masked) << c.text;
}

}  // namespace
