// Class labels: which table a channel kind selects and what ids outside it read.
#include "labels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace trelvo {
namespace {

struct LabelCase {
  int32_t id;
  const char* kind;
  const char* label;
};

const LabelCase kCases[] = {
    {2, "count", "car"},
    {2, "pcd", "person_cycle"},
    {2, "helmet", "e-bike"},
    {0, "seg", "person"},
    {79, "depth", "toothbrush"},
    {3, "helmet", "bike"},
    // Past the end of the chosen table, and negative ids.
    {80, "seg", "class80"},
    {4, "helmet", "class4"},
    {3, "pcd", "class3"},
    {-1, "vehicle", "class-1"},
    {-2147483647 - 1, "count", "class-2147483648"},
    // Only the exact kinds pick their own table; anything else is COCO.
    {2, "Helmet", "car"},
    {2, "PCD", "car"},
    {2, "helmet ", "car"},
    {2, "pcd2", "car"},
    {2, "", "car"},
    {3, "xhelmet", "motorcycle"},
};

TEST(Labels, KindSelectsTableAndOutOfRangeIdsReadClassN) {
  for (const LabelCase& c : kCases) {
    EXPECT_EQ(cname(c.id, c.kind), c.label) << "id " << c.id << " kind '" << c.kind << "'";
  }
}

// Runs in a process of its own (ctest runs each case separately), so the tables are built here
// by whichever thread gets there first.
TEST(Labels, FirstUseFromSeveralThreadsAgrees) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (const LabelCase& c : kCases) seen[t].push_back(cname(c.id, c.kind));
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(seen[t][i], kCases[i].label);
  }
}

}  // namespace
}  // namespace trelvo
