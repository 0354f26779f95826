// Card manager against the software card: thread contexts, the once-only engine start, the VNPU
// kind and the remaining-memory parser. Engine start is once per process, so the cases that
// depend on it run in a child process (EXPECT_EXIT).
#include "qzcl_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "faults/faults.h"

namespace {

struct EnvCase {
  const char* value;  // null: unset
  int kind;
};

TEST(QzclManager, VnpuKindFromEnvironment) {
  // Numbers and names both match, in either letter case, but only as the whole value: "big-little"
  // with a hyphen and " 2" with a leading space give 0, like an unset variable.
  const EnvCase cases[] = {
      {nullptr, 0}, {"", 0},           {"0", 0},          {"off", 0},
      {"yes", 0},   {"1", 1},          {"ON", 1},         {"Standard", 1},
      {"std", 1},   {"2", 2},          {"BIG_little", 2}, {"big_little", 2},
      {"3", 3},     {"Little_Big", 3}, {"big-little", 0}, {" 2", 0},
  };
  for (const EnvCase& c : cases) {
    if (c.value == nullptr)
      unsetenv("QZP_QZCL_VNPU_KIND");
    else
      setenv("QZP_QZCL_VNPU_KIND", c.value, 1);
    EXPECT_EQ(qzcl_manager::ParseVnpuKindFromEnv(), c.kind) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QZP_QZCL_VNPU_KIND");
}

TEST(QzclManager, RemainingMemoryTakesTheWholeMegabytes) {
  EXPECT_EQ(qzcl_manager::parse_remaining_cmm(""), -1);
  EXPECT_EQ(qzcl_manager::parse_remaining_cmm("total=1024KB remain=12KB"), -1);
  // Zero is a real answer: 612KB holds no whole megabyte, which must stay distinct from the -1 of
  // a report without a match.
  EXPECT_EQ(qzcl_manager::parse_remaining_cmm("remain=612KB(0MB + 612KB)"), 0);
  // 1048576KB / 1024 = 1024MB; the 7MB on the second line is ignored because the first match
  // counts.
  EXPECT_EQ(qzcl_manager::parse_remaining_cmm(
                "partition: total=4194304KB used=1KB remain=1048576KB(1024MB + 0KB)\n"
                "other remain=5KB(7MB + 5KB)"),
            1024);
  // The card tool is absent here: the query finds nothing to parse.
  EXPECT_EQ(qzcl_GetCMMRemain(0), -1);
  // "%.0s" consumes the argument 1 and prints none of it, so "ab" comes back only if the percent
  // sign reaches the shell unaltered.
  EXPECT_EQ(qzcl_manager::exec_cmd("printf 'a%.0sb' 1"), "ab");
}

TEST(QzclManager, DeviceIndexOutsideTheListFailsEveryWrapper) {
  void* ptr = nullptr;
  // One device is listed by default, so these indexes sit on either side of the valid 0. The null
  // handles below never reach the runtime, since the guard returns first.
  for (int index : {-1, 1}) {
    EXPECT_FALSE(qzcl_manager::EnsureThreadContext(index));
    EXPECT_EQ(qzcl_Malloc(&ptr, 64, 0, index), -1);
    EXPECT_EQ(qzcl_Memcpy(&ptr, &ptr, 8, 0, index), -1);
    EXPECT_EQ(qzcl_EngineGetNumInputs(nullptr, index), 0u);
    EXPECT_EQ(qzcl_EngineGetInputNameByIndex(nullptr, 0, index), nullptr);
    EXPECT_EQ(qzcl_Dev_Init(index), -1);
  }
  EXPECT_EQ(ptr, nullptr);
}

TEST(QzclManager, EachThreadGetsItsOwnContextAndMemoryWorks) {
  auto use_card = [] {
    void* dev = nullptr;
    if (qzcl_Malloc(&dev, 4096, 0, 0) != 0 || dev == nullptr) return false;
    const char text[] = "card";
    char back[sizeof(text)] = {};
    bool ok = qzcl_Memcpy(dev, text, sizeof(text), 1, 0) == 0 &&
              qzcl_Memcpy(back, dev, sizeof(text), 2, 0) == 0 && std::string(back) == "card";
    // The free stands first in the condition so that the buffer is released even when a copy
    // failed.
    return qzcl_Free(dev, 0) == 0 && ok;
  };
  bool main_ok = use_card();
  bool other_ok = false;
  std::thread([&] { other_ok = use_card(); }).join();
  EXPECT_TRUE(main_ok);
  EXPECT_TRUE(other_ok);
}

TEST(QzclManager, SwitchingDeviceIndexRemakesTheContext) {
  setenv("QZSOFT_DEVICES", "2", 1);
  void* dev = nullptr;
  for (int round = 0; round < 3; ++round) {
    // The order 0, 1, 0, 1, 0, 1 makes each allocation after the first ask for a device other than
    // the one this thread last used.
    for (int index : {0, 1}) {
      ASSERT_EQ(qzcl_Malloc(&dev, 64, 0, index), 0) << index;
      ASSERT_EQ(qzcl_Free(dev, index), 0) << index;
    }
  }
  unsetenv("QZSOFT_DEVICES");
}

TEST(QzclManagerDeathTest, EngineStartsOnceAndIsReportedByDevInit) {
  // The child exits with 0 only if index 5 reports no engine beforehand and a second init still
  // succeeds after the exit call.
  EXPECT_EXIT(
      {
        bool before = qzcl_Dev_IsInit(5);
        bool ok = qzcl_Dev_Init(0) == 0 && qzcl_Dev_IsInit(0) && qzcl_Dev_Exit(0) == 0;
        bool again = qzcl_Dev_Init(0) == 0;
        std::exit(!before && ok && again ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The fault breaks only the start with kind 3, so init still returns 0 through the retry with VNPU
// disabled; the pattern checks that the fallback was logged to stderr.
TEST(QzclManagerDeathTest, VnpuFailureFallsBackToDisabled) {
  EXPECT_EXIT(
      {
        setenv("QZP_QZCL_VNPU_KIND", "little_big", 1);
        setenv("QZSOFT_FAULTS", "engine.init.vnpu", 1);
        softcard::reload_faults();
        std::exit(qzcl_Dev_Init(0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "qzclrtEngineInit\\(vnpu=3\\) failed\\{.*\\}, fallback to VNPU_DISABLE\\.");
}

TEST(QzclManagerDeathTest, FailedEngineStartIsFinal) {
  // The fault is cleared before the second init, so its -1 can only come from the remembered
  // outcome, not from a new failure.
  EXPECT_EXIT(
      {
        setenv("QZSOFT_FAULTS", "engine.init", 1);
        softcard::reload_faults();
        bool first = qzcl_Dev_Init(0) == -1;
        unsetenv("QZSOFT_FAULTS");
        softcard::reload_faults();
        bool second = qzcl_Dev_Init(0) == -1;
        void* dev = nullptr;
        // Memory keeps working without the engine.
        bool memory = qzcl_Malloc(&dev, 64, 0, 0) == 0 && qzcl_Free(dev, 0) == 0;
        std::exit(first && second && memory && !qzcl_Dev_IsInit(0) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "qzclrtEngineInit\\(vnpu=0\\) failed");
}

}  // namespace
