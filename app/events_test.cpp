// Event lines: the exact text a supervising process reads.
#include "events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace trelvo {
namespace {

// Captures standard output of the calls made in `body`.
template <typename Body>
std::string capture_stdout(Body body) {
  std::fflush(stdout);
  char path[] = "/tmp/trelvo-events-XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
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
