// Inference plugins: loading and refusing libraries, the frame description a plugin receives,
// the records it returns and the options text it is given.
#include "plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_image.h"
#include "qzcl_manager.h"
#include "test_support/errors.h"

namespace trelvo {
namespace {

using qzpipeline::ai::Detection;

// Defined before `kTestPlugin`, which is built from it; globals of one source file are initialised
// in order.
const std::string kPlugins = TRELVO_BINARY_DIR "/plugins/testing/";
const std::string kTestPlugin = kPlugins + "libqztest_test.so";

// The test plugin's inspection hooks. The library is already loaded by a Plugin, so dlopen
// hands back the same handle and these read the same globals.
int32_t release_count() {
  // This handle is never closed, so the library and its counter stay loaded from one test to the
  // next.
  void* library = dlopen(kTestPlugin.c_str(), RTLD_NOW);
  if (library == nullptr) throw std::runtime_error(dlerror());
  auto fn = reinterpret_cast<int32_t (*)()>(dlsym(library, "qztest_release_count"));
  if (fn == nullptr) throw std::runtime_error("qztest_release_count missing");
  return fn();
}

std::string last_options() {
  void* library = dlopen(kTestPlugin.c_str(), RTLD_NOW);
  if (library == nullptr) throw std::runtime_error(dlerror());
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(library, "qztest_last_options"));
  if (fn == nullptr) throw std::runtime_error("qztest_last_options missing");
  // The text is copied into a std::string on return, so a later init that changes the plugin's
  // buffer does not alter it.
  return fn();
}

using testing::error_of;

class PluginTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can dereference `frame`
  // without checking it.
  void SetUp() override {
    ASSERT_EQ(qzcl_Dev_Init(0), 0);
    frame = nv12(1920, 1080);
    ASSERT_TRUE(frame);
  }
  ImagePtr frame;
};

TEST_F(PluginTest, DescribesBothPlanesOfAnNv12FrameAndNothingElse) {
  const plugin_image_t d = Plugin::describe(*frame);
  EXPECT_EQ(d.format, 1);
  EXPECT_EQ(d.width, 1920u);
  EXPECT_EQ(d.height, 1080u);
  EXPECT_EQ(d.reserved, 0u);
  EXPECT_EQ(d.plane_count, 2u);
  for (size_t p = 0; p < 2; ++p) {
    EXPECT_EQ(d.stride[p], frame->stride(p)) << p;
    EXPECT_EQ(d.phys_addr[p], frame->physical_address(p)) << p;
    EXPECT_EQ(d.virt_addr[p], frame->virtual_address(p)) << p;
    EXPECT_EQ(d.block_id[p], frame->block_id(p)) << p;
    // The comparisons above would also hold if both sides were zero; this shows that the addresses
    // are real.
    EXPECT_NE(d.phys_addr[p], 0u) << p;
  }
  // Catches a description that gives both planes the address of the first. The third plane, which
  // NV12 lacks, has to stay zeroed.
  EXPECT_NE(d.phys_addr[0], d.phys_addr[1]);
  EXPECT_EQ(d.stride[2], 0u);
  EXPECT_EQ(d.phys_addr[2], 0u);
  EXPECT_EQ(d.virt_addr[2], nullptr);
  EXPECT_EQ(d.block_id[2], 0u);
  EXPECT_EQ(d.tag, 4);
}

// The values are exact in a float, so parsing them from JSON loses nothing and the bytes can be
// compared. memcmp also tells -0.0 from 0.0, which == would not, and the first track id does not
// fit in 32 bits.
TEST_F(PluginTest, RecordsArriveByteForByteAndTheResultIsReleased) {
  Plugin plugin;
  plugin.init(kTestPlugin, json::parse(R"({"detections": [
      [10.5, 20.25, 1000.75, 500.125, 0.875, 7, 123456789012345],
      [-4.0, 1e9, 3.0, -0.0, 0.0, -3, -1]]})"));
  const Detection expected[] = {
      {10.5f, 20.25f, 1000.75f, 500.125f, 0.875f, 7, 123456789012345},
      {-4.0f, 1e9f, 3.0f, -0.0f, 0.0f, -3, -1},
  };
  // The counter belongs to the library and keeps growing across plugins and tests, so only the
  // difference over one run means anything.
  const int32_t released = release_count();
  const std::vector<Detection> got = plugin.run(*frame);
  EXPECT_EQ(release_count(), released + 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::memcmp(got.data(), expected, sizeof(expected)), 0);
  EXPECT_EQ(got[0].track_id, 123456789012345);
}

// Even a result with a count of zero has to go back to the plugin, although it holds no records to
// copy.
TEST_F(PluginTest, NoDetectionsGiveAnEmptyListAndStillRelease) {
  Plugin plugin;
  plugin.init(kTestPlugin, json::object());
  const int32_t released = release_count();
  EXPECT_TRUE(plugin.run(*frame).empty());
  EXPECT_EQ(release_count(), released + 1);
}

// Whatever goes wrong with a result, it goes back to the plugin exactly once: a failed
// inference, records promised but not handed over, or a count above the limit (refused unread).
TEST_F(PluginTest, FailedResultsAreReleasedOnceThenReported) {
  struct Case {
    const char* options;
    std::string error;
  };
  // The first case has a valid record as well, showing that the return code is tested before the
  // records. The count in the last case is 2^61: multiplied by any record size divisible by 8 it
  // wraps to 0 in 64 bits, so a limit on the byte total would let it through where the limit on
  // the count does not.
  const Case cases[] = {
      {R"({"infer_result": 7, "detections": [[1, 2, 3, 4, 0.5, 0, -1]]})",
       "Plugin inference failed: 7"},
      {R"({"null_items": true, "detections": [[1, 2, 3, 4, 0.5, 0, -1]]})",
       "Plugin result without records: 1"},
      {R"({"null_items": true, "count": 7})", "Plugin result without records: 7"},
      {R"({"count": 2305843009213693952, "detections": [[1, 2, 3, 4, 0.5, 0, -1]]})",
       "Plugin result too large: 2305843009213693952 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Plugin plugin;
    plugin.init(kTestPlugin, json::parse(c.options));
    const int32_t released = release_count();
    EXPECT_EQ(error_of([&] { plugin.run(*frame); }), c.error);
    // By now the exception has unwound `run`, so the guard has already released the result.
    EXPECT_EQ(release_count(), released + 1);
  }
}

// `copy_result` is static and touches only host memory, so this test needs neither the fixture's
// device nor a loaded library.
TEST(PluginResult, CopiesUpToTheLimitAndRefusesMoreUnread) {
  // One record more than the limit, 4097, so that both calls describe memory that really exists.
  std::vector<plugin_detection_t> records(Plugin::kMaxRecords + 1);
  // Each record carries its own index in the first field and the last, so a shifted or repeated
  // record would fail the memcmp.
  for (size_t i = 0; i < records.size(); ++i)
    records[i] = {float(i), 1, 2, 3, 0.5f, int32_t(i % 80), int64_t(i)};
  const std::vector<Detection> all = Plugin::copy_result({records.data(), Plugin::kMaxRecords});
  ASSERT_EQ(all.size(), Plugin::kMaxRecords);
  EXPECT_EQ(std::memcmp(all.data(), records.data(), all.size() * sizeof(Detection)), 0);
  EXPECT_EQ(error_of([&] {
              Plugin::copy_result({records.data(), Plugin::kMaxRecords + 1});
            }),
            "Plugin result too large: 4097 records");
  // A count with no records is empty whatever the pointer says.
  EXPECT_TRUE(Plugin::copy_result({nullptr, 0}).empty());
}

TEST_F(PluginTest, OptionsArriveAsCompactJson) {
  struct Case {
    json options;
    const char* text;
  };
  // Empty options arrive as the text null, not as an empty string. In the last case the spaces go,
  // the keys come out sorted (a before b) and the non-ASCII letters stay as UTF-8 bytes. The
  // expected literal is split after \x9f because the following e would otherwise be read as
  // another hex digit of the escape.
  const Case cases[] = {
      {json::parse(R"({"conf": 0.25})"), R"({"conf":0.25})"},
      {json(), "null"},
      {json::parse(R"({ "name" : "Straße Ω", "zones": [ [1, 2], {"b": true, "a": null} ] })"),
       "{\"name\":\"Stra\xc3\x9f"
       "e \xce\xa9\",\"zones\":[[1,2],{\"a\":null,\"b\":true}]}"},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    plugin.init(kTestPlugin, c.options);
    // The hook reports the latest init only, so it is read before the next case creates its
    // plugin.
    EXPECT_EQ(last_options(), c.text);
  }
}

TEST_F(PluginTest, LoadFailuresCarryTheirReason) {
  struct Case {
    std::string path;
    json options;
    std::string message;
  };
  // A single missing entry point is refused with the same message as a wrong version. The third
  // library passes those checks and fails only because its init returns 3, not 0.
  const Case cases[] = {
      {kPlugins + "libqztest_bad_version.so", nullptr, "Bad plugin ABI"},
      {kPlugins + "libqztest_no_deinit.so", nullptr, "Bad plugin ABI"},
      {kTestPlugin, {{"init_result", 3}}, "Plugin init failed: " + kTestPlugin},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    EXPECT_EQ(error_of([&] { plugin.init(c.path, c.options); }), c.message) << c.path;
  }

  // A library that cannot be loaded reports the loader's own words, which name the file.
  const std::string missing = kPlugins + "libqztest_absent.so";
  Plugin plugin;
  const std::string error = error_of([&] { plugin.init(missing, nullptr); });
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the path.
  EXPECT_EQ(error.rfind(missing, 0), 0u) << error;
  EXPECT_NE(error.find("cannot open shared object file"), std::string::npos) << error;
}

}  // namespace
}  // namespace trelvo
