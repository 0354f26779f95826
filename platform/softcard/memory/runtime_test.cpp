#include "memory/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "faults/fault_list.h"
#include "memory/card_memory.h"
#include "qzcl/qzcl_rt.h"

namespace softcard {
namespace {

using softcard::FaultList;

// A test thread with a current context on device 0.
class Runtime : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzclrtCreateContext(&context_, 0), 0);
    ASSERT_EQ(qzclrtSetCurrentContext(context_), 0);
  }
  void TearDown() override { qzclrtDestroyContext(context_); }

  // A card buffer of `size` bytes; freed by the fixture's caller.
  void* card(uint64_t size) {
    void* p = nullptr;
    EXPECT_EQ(qzclrtMalloc(&p, size, 0), 0);
    return p;
  }

  qzclrtContext context_ = nullptr;
};

TEST(Devices, ListHasOneDeviceUnlessConfigured) {
  struct Case {
    const char* env;  // null: unset
    uint32_t count;
  } cases[] = {{nullptr, 1}, {"3", 3}, {"0", 0}, {"", 1}, {"two", 1}, {"-1", 1}, {"999", 1}};
  for (const Case& c : cases) {
    if (c.env)
      setenv("QZSOFT_DEVICES", c.env, 1);
    else
      unsetenv("QZSOFT_DEVICES");
    qzclrtDeviceList list;
    std::memset(&list, 0xAB, sizeof(list));
    ASSERT_EQ(qzclrtGetDeviceList(&list), 0);
    EXPECT_EQ(list.count, c.count) << (c.env ? c.env : "unset");
    for (uint32_t i = 0; i < list.count; ++i) EXPECT_EQ(list.devices[i], static_cast<int32_t>(i));
    EXPECT_EQ(list.devices[list.count], 0) << "the rest of the record is cleared";
  }
  setenv("QZSOFT_DEVICES", "2", 1);
  EXPECT_EQ(qzclrtSetDevice(1), 0);
  EXPECT_EQ(qzclrtSetDevice(2), QZCLRT_ERR_BAD_DEVICE);
  qzclrtContext context = nullptr;
  EXPECT_EQ(qzclrtCreateContext(&context, 2), QZCLRT_ERR_BAD_DEVICE);
  EXPECT_EQ(qzclrtCreateContext(&context, 1), 0);
  EXPECT_EQ(qzclrtSetCurrentContext(context), 0);
  EXPECT_EQ(current_device(), 1);
  EXPECT_EQ(qzclrtDestroyContext(context), 0);
  EXPECT_EQ(current_device(), -1);
  unsetenv("QZSOFT_DEVICES");
}

TEST(Contexts, MemoryCallsNeedACurrentContextOnTheCallingThread) {
  void* p = nullptr;
  EXPECT_FALSE(has_current_context());
  EXPECT_EQ(qzclrtMalloc(&p, 64, 0), QZCLRT_ERR_NO_CONTEXT);

  qzclrtContext context = nullptr;
  ASSERT_EQ(qzclrtCreateContext(&context, 0), 0);
  EXPECT_EQ(qzclrtMalloc(&p, 64, 0), QZCLRT_ERR_NO_CONTEXT) << "created is not current";
  ASSERT_EQ(qzclrtSetCurrentContext(context), 0);
  ASSERT_EQ(qzclrtMalloc(&p, 64, 0), 0);

  // Another thread has no context until it makes one current.
  int32_t other = 0, other_after = 0;
  std::thread([&] {
    uint8_t byte = 0;
    other = qzclrtMemcpy(&byte, p, 1, 2);
    qzclrtSetCurrentContext(context);  // contexts may be shared by handle
    other_after = qzclrtMemcpy(&byte, p, 1, 2);
    qzclrtSetCurrentContext(nullptr);
  }).join();
  EXPECT_EQ(other, QZCLRT_ERR_NO_CONTEXT);
  EXPECT_EQ(other_after, 0);

  EXPECT_EQ(qzclrtFree(p), 0);
  EXPECT_EQ(qzclrtDestroyContext(context), 0);
  EXPECT_FALSE(has_current_context()) << "a destroyed context is current nowhere";
  EXPECT_EQ(qzclrtMalloc(&p, 64, 0), QZCLRT_ERR_NO_CONTEXT);
  EXPECT_EQ(qzclrtSetCurrentContext(context), QZCLRT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qzclrtDestroyContext(context), QZCLRT_ERR_BAD_ARGUMENT);
}

TEST_F(Runtime, AllocationsAreCardAddressesAndFreeOnce) {
  void* p = card(1000);
  ASSERT_NE(p, nullptr);
  const uint8_t* host = CardMemory::instance().resolve(reinterpret_cast<uint64_t>(p), 1000);
  ASSERT_NE(host, nullptr);
  EXPECT_NE(static_cast<const void*>(host), p);
  EXPECT_EQ(qzclrtFree(static_cast<uint8_t*>(p) + 4), QZCLRT_ERR_BAD_ADDRESS);
  EXPECT_EQ(qzclrtFree(p), 0);
  EXPECT_EQ(qzclrtFree(p), QZCLRT_ERR_BAD_ADDRESS);

  void* cached = nullptr;
  EXPECT_EQ(qzclrtMallocCached(&cached, 16, 0), 0);
  EXPECT_EQ(qzclrtMemFlush(cached, 16), 0);
  EXPECT_EQ(qzclrtMemInvalidate(cached, 17), QZCLRT_ERR_BAD_ADDRESS);
  EXPECT_EQ(qzclrtFree(cached), 0);
  EXPECT_EQ(qzclrtMalloc(&p, 0, 0), QZCLRT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qzclrtMalloc(nullptr, 8, 0), QZCLRT_ERR_BAD_ARGUMENT);

  void* host_block = nullptr;
  ASSERT_EQ(qzclrtMallocHost(&host_block, 256), 0);
  std::memset(host_block, 1, 256);  // plain host memory
  EXPECT_EQ(qzclrtFreeHost(p), QZCLRT_ERR_BAD_ADDRESS);
  EXPECT_EQ(qzclrtFreeHost(host_block), 0);
  EXPECT_EQ(qzclrtFreeHost(host_block), QZCLRT_ERR_BAD_ADDRESS);
}

TEST_F(Runtime, CopiesOfEveryKindMoveTheBytes) {
  std::vector<uint8_t> source(4096), back(4096), host(4096);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
  void* a = card(4096);
  void* b = card(4096);
  EXPECT_EQ(qzclrtMemcpy(host.data(), source.data(), 4096, 0), 0);
  EXPECT_EQ(host, source);
  EXPECT_EQ(qzclrtMemcpy(a, source.data(), 4096, 1), 0);
  EXPECT_EQ(qzclrtMemcpy(b, a, 4096, 3), 0);
  EXPECT_EQ(qzclrtMemcmp(a, b, 4096), 0);
  EXPECT_EQ(qzclrtMemcpy(back.data(), b, 4096, 2), 0);
  EXPECT_EQ(back, source);

  // Interior addresses: a tile of a larger buffer.
  EXPECT_EQ(qzclrtMemcpy(static_cast<uint8_t*>(b) + 100, source.data() + 1000, 50, 1), 0);
  EXPECT_EQ(qzclrtMemcpy(back.data(), static_cast<uint8_t*>(b) + 100, 50, 2), 0);
  EXPECT_EQ(0, std::memcmp(back.data(), source.data() + 1000, 50));
  EXPECT_EQ(qzclrtMemcmp(a, b, 4096), 1);

  EXPECT_EQ(qzclrtMemset(static_cast<uint8_t*>(a) + 10, 0x5A, 20), 0);
  EXPECT_EQ(qzclrtMemcpy(back.data(), a, 40, 2), 0);
  EXPECT_EQ(back[9], source[9]);
  EXPECT_EQ(back[10], 0x5A);
  EXPECT_EQ(back[29], 0x5A);
  EXPECT_EQ(back[30], source[30]);
  qzclrtFree(a);
  qzclrtFree(b);
}

TEST_F(Runtime, BadAddressesAndKindsFailWithoutTouchingMemory) {
  std::vector<uint8_t> host(256, 9);
  uint8_t* a = static_cast<uint8_t*>(card(128));
  uint8_t* freed = static_cast<uint8_t*>(card(128));
  qzclrtFree(freed);
  void* unknown = reinterpret_cast<void*>(0x7777'0000ull);
  struct Case {
    const char* what;
    void* dst;
    const void* src;
    uint64_t count;
    int32_t kind;
    int32_t expected;
  } cases[] = {
      {"range past the end", a + 100, host.data(), 29, 1, QZCLRT_ERR_BAD_ADDRESS},
      {"freed destination", freed, host.data(), 1, 1, QZCLRT_ERR_BAD_ADDRESS},
      {"unknown source", host.data(), unknown, 1, 2, QZCLRT_ERR_BAD_ADDRESS},
      {"host pointer as card source", host.data(), host.data() + 1, 1, 3, QZCLRT_ERR_BAD_ADDRESS},
      {"card address as host source", a, a + 64, 8, 1, QZCLRT_ERR_BAD_ADDRESS},
      {"card address as host destination", a, host.data(), 8, 0, QZCLRT_ERR_BAD_ADDRESS},
      {"null host destination", nullptr, a, 8, 2, QZCLRT_ERR_BAD_ADDRESS},
      {"unknown kind", a, host.data(), 8, 4, QZCLRT_ERR_BAD_ARGUMENT},
      {"negative kind", a, host.data(), 8, -1, QZCLRT_ERR_BAD_ARGUMENT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qzclrtMemcpy(c.dst, c.src, c.count, c.kind), c.expected) << c.what;
  EXPECT_EQ(host, std::vector<uint8_t>(256, 9));
  EXPECT_EQ(qzclrtMemset(a + 120, 0, 9), QZCLRT_ERR_BAD_ADDRESS);
  EXPECT_EQ(qzclrtMemcmp(a, freed, 1), QZCLRT_ERR_BAD_ADDRESS);
  qzclrtFree(a);
}

TEST_F(Runtime, CardWritesMarkTheMemoryWritten) {
  uint8_t* a = static_cast<uint8_t*>(card(64));
  uint8_t* b = static_cast<uint8_t*>(card(64));
  CardMemory& memory = CardMemory::instance();
  auto generation = [&](void* p) { return memory.generation(reinterpret_cast<uint64_t>(p)); };
  uint8_t byte = 1;
  uint64_t g = generation(a);
  ASSERT_EQ(qzclrtMemcpy(a + 5, &byte, 1, 1), 0);
  EXPECT_NE(generation(a), g);
  g = generation(a);
  ASSERT_EQ(qzclrtMemcpy(a, b, 8, 3), 0);
  EXPECT_NE(generation(a), g);
  g = generation(a);
  ASSERT_EQ(qzclrtMemset(a, 0, 8), 0);
  EXPECT_NE(generation(a), g);
  g = generation(a);
  const uint64_t gb = generation(b);
  ASSERT_EQ(qzclrtMemcpy(&byte, a, 1, 2), 0);
  ASSERT_EQ(qzclrtMemcpy(b, a, 1, 3), 0);
  EXPECT_EQ(generation(a), g) << "reading leaves the content's generation alone";
  EXPECT_NE(generation(b), gb);
  qzclrtFree(a);
  qzclrtFree(b);
}

// Engine state is process-wide: this is the only test that initialises it.
TEST(Engine, InitialisesWithAContextAndAVnpuKind) {
  int32_t kind = -1;
  EXPECT_EQ(qzclrtEngineInit(0), QZCLRT_ERR_NO_CONTEXT);
  qzclrtContext context = nullptr;
  ASSERT_EQ(qzclrtCreateContext(&context, 0), 0);
  ASSERT_EQ(qzclrtSetCurrentContext(context), 0);
  EXPECT_EQ(qzclrtEngineGetVNpuKind(&kind), QZCLRT_ERR_NOT_INIT);
  uint64_t model = 0;
  EXPECT_EQ(qzclrtEngineLoadFromMem(nullptr, 0, &model), QZCLRT_ERR_NOT_INIT);
  EXPECT_EQ(qzclrtEngineInit(4), QZCLRT_ERR_BAD_ARGUMENT);
  {
    FaultList list("engine.init");
    EXPECT_EQ(qzclrtEngineInit(QZCLRT_VNPU_DISABLE), QZCLRT_ERR_INJECTED);
  }
  {
    FaultList list("engine.init.vnpu");
    EXPECT_EQ(qzclrtEngineInit(QZCLRT_VNPU_BIG_LITTLE), QZCLRT_ERR_INJECTED);
    EXPECT_FALSE(engine_initialised());
    EXPECT_EQ(qzclrtEngineInit(QZCLRT_VNPU_DISABLE), 0) << "only split kinds fail";
  }
  EXPECT_TRUE(engine_initialised());
  EXPECT_EQ(qzclrtEngineGetVNpuKind(&kind), 0);
  EXPECT_EQ(kind, QZCLRT_VNPU_DISABLE);
  EXPECT_EQ(qzclrtEngineInit(QZCLRT_VNPU_LITTLE_BIG), 0);
  EXPECT_EQ(qzclrtEngineGetVNpuKind(&kind), 0);
  EXPECT_EQ(kind, QZCLRT_VNPU_LITTLE_BIG);

  // Once initialised, model calls check their arguments (engine_test covers models).
  EXPECT_EQ(qzclrtEngineLoadFromMem(nullptr, 0, &model), QZCLRT_ERR_BAD_ADDRESS);
  EXPECT_EQ(qzclrtEngineExecute(1, 0, 0, nullptr), QZCLRT_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qzclrtEngineGetNumInputs(nullptr), 0u);
  EXPECT_EQ(qzclrtEngineGetInputNameByIndex(nullptr, 0), nullptr);
  {
    FaultList list("engine.load,engine.execute");
    EXPECT_EQ(qzclrtEngineLoadFromFile("model.onnx", &model), QZCLRT_ERR_INJECTED);
    EXPECT_EQ(qzclrtEngineExecute(1, 0, 0, nullptr), QZCLRT_ERR_INJECTED);
  }
  qzclrtDestroyContext(context);
}

TEST_F(Runtime, FaultsFailTheirCalls) {
  FaultList list("device.list=once:1,context.create=once:1,memory.alloc=once:1,memory.copy=once:1");
  qzclrtDeviceList devices;
  EXPECT_EQ(qzclrtGetDeviceList(&devices), QZCLRT_ERR_INJECTED);
  EXPECT_EQ(qzclrtGetDeviceList(&devices), 0);
  qzclrtContext context = nullptr;
  EXPECT_EQ(qzclrtCreateContext(&context, 0), QZCLRT_ERR_INJECTED);
  void* p = nullptr;
  EXPECT_EQ(qzclrtMalloc(&p, 8, 0), QZCLRT_ERR_INJECTED);
  ASSERT_EQ(qzclrtMalloc(&p, 8, 0), 0);
  uint8_t byte = 0;
  EXPECT_EQ(qzclrtMemcpy(p, &byte, 1, 1), QZCLRT_ERR_INJECTED);
  EXPECT_EQ(qzclrtMemcpy(p, &byte, 1, 1), 0);
  qzclrtFree(p);
}

}  // namespace
}  // namespace softcard
