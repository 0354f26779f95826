// Event lines: the exact text a supervising process reads.
#include "events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "test_support/capture.h"

namespace trelvo {
namespace {

// Standard output of the calls made in `body`.
template <typename Body>
std::string capture_stdout(Body body) {
  testing::StdoutCapture capture;
  body();
  return capture.text();
}

TEST(Events, LinesAreCompactSortedAndTyped) {
  const std::string out = capture_stdout([] {
    log({{"event", "stats"},
         {"elapsed", 20.0},
         {"channels", nlohmann::json::array()},
         {"b", {{"z", 1}, {"a", std::nan("")}}}});
    log({{"event", "exit"}, {"errors", 0}});
  });
  EXPECT_EQ(out,
            "{\"b\":{\"a\":null,\"z\":1},\"channels\":[],\"elapsed\":20.0,\"event\":\"stats\"}\n"
            "{\"errors\":0,\"event\":\"exit\"}\n");
}

TEST(Events, InvalidUtf8IsReplacedNotThrown) {
  const std::string out = capture_stdout([] {
    log({{"event", "fatal"}, {"error", std::string("Muxer open failed /tmp/a\xff\xc3.mp4")}});
  });
  EXPECT_EQ(out,
            "{\"error\":\"Muxer open failed /tmp/a\xEF\xBF\xBD\xEF\xBF\xBD.mp4\","
            "\"event\":\"fatal\"}\n");
  EXPECT_NO_THROW(nlohmann::json::parse(out));
}

TEST(Events, ConcurrentLinesNeverInterleave) {
  const std::string big(5000, 'x');
  const std::string out = capture_stdout([&] {
    auto writer = [&](const char* who) {
      for (int i = 0; i < 200; ++i) log({{"event", who}, {"text", big}, {"i", i}});
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["text"], big);
    ++count;
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace trelvo
