// Card runner on the software card with generated ONNX models: tensor records, lookups, data
// moving through the mirrors, failure paths with their messages, profiling reports, and that
// every card allocation is given back.
#include "qz_model_runner_qzcl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_list.h"
#include "logger.h"
#include "memory/card_memory.h"
#include "onnx_builder.h"
#include "qzcl_manager.h"

namespace {

using onnx_builder::Element;
using softcard::CardMemory;
using softcard::FaultList;
using testing::HasSubstr;

// Input "images" float [1, 3, 6, 8] (presented as packed RGB [1, 6, 8, 3]); outputs in graph
// order "zeta" = {1, 2, 3, 4} and "alpha" = mean of the input.
std::string standard_model() {
  onnx_builder::Model m;
  auto x = m.input("images", Element::kFloat, {1, 3, 6, 8});
  // The factor 0 drops the mean, so "zeta" is the same four numbers whatever the input holds;
  // "alpha" uses factor 1 and offset 0 and so follows the input.
  m.output("zeta", m.from_mean(x, {1, 4}, 0.f, {1, 2, 3, 4}));
  m.output("alpha", m.from_mean(x, {1, 1}, 1.f, {0}));
  return m.serialize();
}

// Counts allocations of the whole software card, not of one runner, so the tests compare it with a
// baseline instead of with zero.
size_t live() { return CardMemory::instance().live_allocations(); }

// Reads element `i` of the host mirror, 4 bytes apiece, with no check against `t.size`. It never
// touches the card, so an output has to be synced back before its value means anything.
float read_float(const qz_runner_tensor_t& t, int i = 0) {
  float v = 0;
  std::memcpy(&v, static_cast<const char*>(t.host_addr) + 4 * i, 4);
  return v;
}

class Runner : public testing::Test {
 protected:
  void SetUp() override {
    // The card is brought up before the baseline is taken, so that anything the bring-up allocates
    // is not counted as a leak of the test.
    ASSERT_EQ(qzcl_Dev_Init(0), 0);
    live_before_ = live();
  }
  // Runs after the locals of the test body are destroyed, so a runner's destructor has already
  // released its buffers. Card memory that a test allocates itself must be freed in its body.
  void TearDown() override { EXPECT_EQ(live(), live_before_) << "card allocations left behind"; }

  size_t live_before_ = 0;
};

TEST_F(Runner, InitDescribesEveryTensorAndDeinitGivesEverythingBack) {
  const std::string model = standard_model();
  qz_runner_qzcl runner;
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  EXPECT_GT(live(), live_before_);
  EXPECT_EQ(runner.group_count, 1);

  ASSERT_EQ(runner.input_tensors.size(), 1u);
  const qz_runner_tensor_t& in = runner.input_tensors[0];
  EXPECT_EQ(in.name, "images");
  EXPECT_EQ(in.index, 0);
  EXPECT_EQ(in.shape, (std::vector<uint32_t>{1, 6, 8, 3}));
  // 1 x 6 x 8 x 3 = 144 elements in 144 bytes: the loaded model takes one byte per element
  // although the graph declares a float input, which would need 576.
  EXPECT_EQ(in.size, 144);
  EXPECT_NE(in.device_addr, 0u);
  EXPECT_NE(in.host_addr, nullptr);
  ASSERT_EQ(runner.output_tensors.size(), 2u);
  EXPECT_EQ(runner.output_tensors[0].name, "zeta");
  EXPECT_EQ(runner.output_tensors[0].shape, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(runner.output_tensors[0].size, 16);
  EXPECT_EQ(runner.output_tensors[1].name, "alpha");
  EXPECT_EQ(runner.output_tensors[1].index, 1);
  EXPECT_EQ(runner.output_tensors[1].size, 4);
  ASSERT_EQ(runner.group_output_tensors.size(), 1u);
  // The group list and the plain list hold separate records, but both must name the same card
  // buffer.
  EXPECT_EQ(runner.group_output_tensors[0][1].device_addr, runner.output_tensors[1].device_addr);
  // Width is dimension 2 and height dimension 1 of the [1, 6, 8, 3] record.
  EXPECT_EQ(runner.get_algo_width(), 8);
  EXPECT_EQ(runner.get_algo_height(), 6);

  // Loading again replaces the first model instead of leaking it.
  const size_t loaded = live();
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  EXPECT_EQ(live(), loaded);

  runner.get_output("alpha");  // builds a name index, which deinit must clear
  runner.deinit();
  EXPECT_EQ(runner.handle, nullptr);
  EXPECT_TRUE(runner.input_tensors.empty());
  EXPECT_TRUE(runner.output_tensors.empty());
  EXPECT_TRUE(runner.group_input_tensors.empty());
  EXPECT_TRUE(runner.output_by_name.empty());
  EXPECT_EQ(runner.inference(), -1) << "nothing loaded";
  runner.deinit();  // twice is harmless
}

// The flat case has the same 9 x 16 x 3 = 432 elements as the NHWC one, so only its number of
// dimensions can cause the -1.
TEST_F(Runner, AlgoSizeNeedsExactlyOneFourDimensionalInput) {
  struct Case {
    const char* what;
    std::vector<std::vector<int64_t>> inputs;  // uint8 inputs
    int width, height;
  } cases[] = {
      {"one NHWC input", {{1, 9, 16, 3}}, 16, 9},
      {"two inputs", {{1, 9, 16, 3}, {1, 9, 16, 3}}, -1, -1},
      {"flat input", {{1, 432}}, -1, -1},
  };
  for (const Case& c : cases) {
    onnx_builder::Model m;
    std::vector<onnx_builder::Value> means;
    // Each input feeds a mean that reaches the output, so no input is left unused in the graph.
    for (size_t i = 0; i < c.inputs.size(); ++i)
      means.push_back(m.mean(m.input("in" + std::to_string(i), Element::kUint8, c.inputs[i])));
    m.output("out", means.size() == 1 ? m.scale(means[0], 1.f, 0.f) : m.concat(means, 1));
    const std::string bytes = m.serialize();
    qz_runner_qzcl runner;
    ASSERT_EQ(runner.init(bytes.data(), bytes.size(), 0), 0) << c.what;
    EXPECT_EQ(runner.get_algo_width(), c.width) << c.what;
    EXPECT_EQ(runner.get_algo_height(), c.height) << c.what;
    runner.deinit();
  }
}

TEST_F(Runner, LookupsByNameAndGroup) {
  const std::string model = standard_model();
  qz_runner_qzcl runner;
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  // A lookup by name returns the copy kept in the name index, not the list element, so the card
  // address is compared rather than the address of the record. Index accessors return the list
  // element itself, which is why their results can be compared by pointer further down.
  EXPECT_EQ(runner.get_input("images").device_addr, runner.input_tensors[0].device_addr);
  EXPECT_EQ(runner.get_output("alpha").index, 1);
  EXPECT_EQ(runner.get_output(0, "zeta").index, 0);
  EXPECT_EQ(runner.get_input(0, "images").size, 144);
  EXPECT_EQ(&runner.get_output(0, 1), &runner.group_output_tensors[0][1]);
  EXPECT_EQ(&runner.get_input(0), &runner.input_tensors[0]);

  // Each lookup is wrapped in a function so that it runs inside the try block of the loop and not
  // while the table is being built.
  struct Miss {
    std::function<void()> lookup;
    const char* message;
  } misses[] = {
      {[&] { runner.get_input("alpha"); }, "input tensor not found: alpha"},
      {[&] { runner.get_output("images"); }, "output tensor not found: images"},
      {[&] { runner.get_input(0, "nope"); }, "input tensor not found: nope"},
      {[&] { runner.get_output(0, ""); }, "output tensor not found: "},
      {[&] { runner.sync_output("missing"); }, "output tensor not found: missing"},
  };
  for (const Miss& m : misses) {
    try {
      m.lookup();
      ADD_FAILURE() << "no throw for " << m.message;
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught: an index error is a std::out_of_range, which does not
      // derive from it, and would fail the test by escaping.
      EXPECT_STREQ(e.what(), m.message);
    }
  }
  // Indexes past the end throw rather than read past the lists; the sync calls refuse them.
  EXPECT_THROW(runner.get_output(2), std::out_of_range);
  // The name exists here, so the name search succeeds and the throw comes from taking element 1 of
  // a list with one entry per group. An unknown name would raise the runtime error first, whatever
  // the group.
  EXPECT_THROW(runner.get_input(1, "images"), std::out_of_range);
  EXPECT_EQ(runner.sync_input(1), -1);
  EXPECT_EQ(runner.sync_output(3, 0), -1);
  runner.deinit();
}

TEST_F(Runner, InferenceMovesDataThroughTheMirrorsAndBoundBuffers) {
  const std::string model = standard_model();
  qz_runner_qzcl runner;
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  qz_runner_tensor_t& in = runner.input_tensors[0];
  const qz_runner_tensor_t& zeta = runner.output_tensors[0];
  const qz_runner_tensor_t& alpha = runner.output_tensors[1];

  // Auto-sync (the default): mirror in, mirror out.
  std::memset(in.host_addr, 40, in.size);
  ASSERT_EQ(runner.inference(), 0);
  EXPECT_EQ(read_float(alpha), 40.f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_float(zeta, i), i + 1.f);

  // Without auto-sync only the explicit syncs move data.
  runner.auto_sync_before_inference = false;
  runner.auto_sync_after_inference = false;
  std::memset(in.host_addr, 90, in.size);
  ASSERT_EQ(runner.inference(), 0);
  ASSERT_EQ(runner.sync_output("alpha"), 0);
  // The card still holds the 40s of the first run, while the mirror already holds 90s.
  EXPECT_EQ(read_float(alpha), 40.f) << "the mirror went to the card without being synced";
  ASSERT_EQ(runner.sync_input("images"), 0);
  ASSERT_EQ(runner.inference(0), 0);
  // This run computed 90 on the card, but the mirror of "alpha" keeps the old 40 until the sync
  // below.
  EXPECT_EQ(read_float(alpha), 40.f) << "the output came back without being synced";
  ASSERT_EQ(runner.sync_output(0, 1), 0);
  EXPECT_EQ(read_float(alpha), 90.f);

  // Rebinding the input to another card buffer: the model reads that buffer.
  void* other = nullptr;
  ASSERT_EQ(qzcl_Malloc(&other, in.size, 0, 0), 0);
  const std::vector<uint8_t> seven(in.size, 7);
  ASSERT_EQ(qzcl_Memcpy(other, seven.data(), seven.size(), 1, 0), 0);
  // Only the binding changes: the record keeps its original card address, which the end of the
  // test relies on. Auto-sync is still off, so the run below reads the 7s without any mirror being
  // copied first.
  ASSERT_EQ(runner.set_input(0, "images", reinterpret_cast<uint64_t>(other), in.size), 0);
  ASSERT_EQ(runner.inference(), 0);
  ASSERT_EQ(runner.sync_output(1), 0);
  EXPECT_EQ(read_float(alpha), 7.f);
  // A buffer one byte short of the tensor is refused.
  EXPECT_NE(runner.set_input(0, 0, reinterpret_cast<uint64_t>(other), in.size - 1), 0);
  EXPECT_EQ(runner.set_output(1, 0, reinterpret_cast<uint64_t>(other), 16), -1) << "no group 1";
  EXPECT_EQ(runner.inference(1), -1);
  // The original buffer is bound again before `other` is freed, so the model is not left pointing
  // at released memory.
  ASSERT_EQ(runner.set_input(0, 0, in.device_addr, in.size), 0);
  runner.deinit();
  ASSERT_EQ(qzcl_Free(other, 0), 0);
}

// The line of `log` that holds `message`, or "" when none does.
std::string line_with(const std::string& log, const std::string& message) {
  // Only the first occurrence counts. The line starts after the last newline before it, or at 0
  // when there is none; for "a\nb msg\nc" and "msg" the result is "b msg". Without a closing
  // newline the length is huge and substr stops at the end of the log.
  const size_t at = log.find(message);
  if (at == std::string::npos) return "";
  const size_t begin = log.rfind('\n', at);
  return log.substr(begin == std::string::npos ? 0 : begin + 1,
                    log.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
}

TEST_F(Runner, InitFailuresReturnTheirCodeLogAndLeaveNothingBehind) {
  const std::string model = standard_model();
  struct Logged {
    const char* function;
    const char* message;
  };
  // `after:N` lets N allocations pass and fails the next. With 1, the model image succeeds and the
  // input buffer fails. With 3, the image, the input and "zeta" succeed and "alpha" fails, which
  // is why its message says index 1 and size 4.
  struct Case {
    const char* faults;  // QZSOFT_FAULTS, or null for the bytes below
    std::string bytes;
    std::vector<Logged> lines;
  } cases[] = {
      {"engine.load", model, {{"init", "QZ_ENGINE_CreateHandle"}}},
      {nullptr, "not a model at all", {{"init", "QZ_ENGINE_CreateHandle"}}},
      {nullptr, model.substr(0, model.size() / 2), {{"init", "QZ_ENGINE_CreateHandle"}}},
      // Call 1 is the model image; then the input buffer, then the output buffers.
      {"memory.alloc=after:1",
       model,
       {{"prepare_io", "Malloc input(index: 0, size: 144) failed! ret=0x"},
        {"sub_init", "prepare_io failed."}}},
      {"memory.alloc=after:3",
       model,
       {{"prepare_io", "Malloc output(index: 1, size: 4) failed! ret=0x"},
        {"sub_init", "prepare_io failed."}}},
  };
  for (const Case& c : cases) {
    const char* what = c.faults ? c.faults : "bad bytes";
    // Declared before the runner, so the faults are still in force when the runner is destroyed
    // and are lifted before the next case starts.
    std::unique_ptr<FaultList> faults;
    if (c.faults) faults = std::make_unique<FaultList>(c.faults);
    qz_runner_qzcl runner;
    testing::internal::CaptureStderr();
    const int rc = runner.init(c.bytes.data(), c.bytes.size(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0) << what;
    // The function name must stand on the same line as its message, which ties each message to the
    // step that logged it.
    for (const Logged& l : c.lines)
      EXPECT_THAT(line_with(log, l.message), HasSubstr(std::string(" ") + l.function + ":"))
          << what << "\n"
          << log;
    // Checked before deinit, so a failed init must itself have given back its card memory.
    EXPECT_EQ(live(), live_before_) << what;
    EXPECT_TRUE(runner.input_tensors.empty());
    runner.deinit();
  }
}

TEST_F(Runner, ExecuteFailureIsWrittenToStandardError) {
  const std::string model = standard_model();
  qz_runner_qzcl runner;
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  {
    // The fault lives only in this block; the inference after it shows that a failed execute
    // leaves the model usable.
    FaultList faults("engine.execute");
    testing::internal::CaptureStderr();
    EXPECT_EQ(runner.inference(), QZCLRT_ERR_INJECTED);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "qzclrtEngineExecute failed. ret=0x%x\n",
                  QZCLRT_ERR_INJECTED);
    // Compares the whole captured text, so any further output on standard error fails the test
    // too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  }
  EXPECT_EQ(runner.inference(), 0);
  runner.deinit();
}

TEST_F(Runner, AffinityIsSetReadBackAndLogged) {
  const std::string model = standard_model();
  qz_runner_qzcl runner;
  ASSERT_EQ(runner.init(model.data(), model.size(), 0), 0);
  testing::internal::CaptureStderr();
  EXPECT_NE(runner.set_affinity(0), 0);  // no core at all
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::ContainsRegex("qzcl_EngineSetAffinity failed ret=0x[0-9a-f]+ set=0x0 "
                                     "devid=0"));

  // The log level is shared by the process. It is set to Info so that the success line is printed,
  // and put back afterwards for the other tests.
  const qzllm::LogLevel level = qzllm::Logger::level();
  qzllm::Logger::set_level(qzllm::LogLevel::Info);
  testing::internal::CaptureStdout();
  EXPECT_EQ(runner.set_affinity(0x3), 0);
  // Pushes out what stdio still buffers, or the captured text could lack the line.
  std::fflush(stdout);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("qzcl affinity set=0x3 got=0x3 devid=0"));
  qzllm::Logger::set_level(level);
  runner.deinit();
  // The qualified call bypasses the override and reaches the default of the base class, which
  // refuses every mask.
  EXPECT_EQ(qz_runner_qzcl().qz_runner_base::set_affinity(1), -1);
}

TEST(PrintIoInfo, ListsNamesAndDimensions) {
  std::vector<qz_runner_tensor_t> inputs(1), outputs(2);
  inputs[0].name = "images";
  inputs[0].shape = {1, 640, 640, 3};
  outputs[0].name = "boxes";
  outputs[0].shape = {1, 4, 80, 80};
  outputs[1].name = "a_rather_long_name";
  outputs[1].shape = {7};
  testing::internal::CaptureStdout();
  print_io_info(inputs, outputs);
  std::fflush(stdout);
  // Names are right-aligned to 8 characters, so "images" gets two spaces and "boxes" three, while
  // a longer name is printed whole. Only inputs carry the two "[unknown]" fields.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\ninput size: 1\n"
            "    name: \x1b[1;32m  images \x1b[1;31m[unknown] \x1b[1;31m[unknown] \n"
            "        \x1b[1;31m1 x 640 x 640 x 3\x1b[0m\n\n"
            "\noutput size: 2\n"
            "    name: \x1b[1;32m   boxes \x1b[0m\n        \x1b[1;31m1 x 4 x 80 x 80\x1b[0m\n\n"
            "    name: \x1b[1;32ma_rather_long_name \x1b[0m\n        \x1b[1;31m7\x1b[0m\n\n");
}

// Profiling reads QZP_QZCL_PROFILE once per process, so each case runs in a fresh process.
// Inferences go on until one ends more than a second after the first one ended, so the first
// report is due however slow each inference is (an instrumented build takes much longer over
// the first); standard error is then checked for the report's content, never for timings.
int profiled_run(const char* profile) {
  // Set before any thread starts or any inference runs, since the value is read only once.
  setenv("QZP_QZCL_PROFILE", profile, 1);
  const std::string model = standard_model();
  // One runner per thread: the thread without auto-sync must report zero sync work, the other
  // one the bytes of both outputs (16 + 4); each thread keeps its own sums.
  auto work = [&](bool auto_sync) {
    qz_runner_qzcl runner;
    // Codes 3 and 4 tell a failed load from a failed inference; either one fails the test that
    // expects exit code 0.
    if (runner.init(model.data(), model.size(), 0) != 0) std::exit(3);
    runner.auto_sync_before_inference = auto_sync;
    runner.auto_sync_after_inference = auto_sync;
    if (runner.inference() != 0) std::exit(4);
    // Taken after the first inference has ended. The loop body runs before the clock is checked,
    // so the last inference ends at least 1100 ms after the first, past the one-second interval.
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (runner.inference() != 0) std::exit(4);
    } while (std::chrono::steady_clock::now() < due);
    runner.deinit();
  };
  std::thread with_sync(work, true);
  std::thread without_sync(work, false);
  with_sync.join();
  without_sync.join();
  return 0;
}

TEST(RunnerProfileDeathTest, ReportsPerThreadAveragesWhenOn) {
  // This style starts the test binary again for the child, so the environment variable has not
  // been read there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both a regular expression and a printf format: the three %s take the patterns for input sync
  // time, output sync time and output bytes.
  const char* line =
      "\\[qz_runner_qzcl\\] profile runner=0x[0-9a-f]+ devid=0 grpid=0 avg_us\\{in_sync=%s "
      "exec=[0-9]+ out_sync=%s total=[0-9]+\\} out_bytes_avg=%s n=[0-9]+\n";
  char without_sync[256], with_sync[256];
  std::snprintf(without_sync, sizeof(without_sync), line, "0", "0", "0");
  // Every synced run copies the same 16 + 4 bytes, so the average is exactly 20. The times may be
  // any number, whereas the thread without sync must show plain zeros.
  std::snprintf(with_sync, sizeof(with_sync), line, "[0-9]+", "[0-9]+", "20");
  // Both reports must appear, in either order, because the two threads print independently.
  EXPECT_EXIT(
      std::exit(profiled_run("1")), testing::ExitedWithCode(0),
      testing::AllOf(testing::ContainsRegex(without_sync), testing::ContainsRegex(with_sync)));
}

TEST(RunnerProfileDeathTest, SilentWhenZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Same run as above, long enough for a report to be due, so the absence of the word shows that
  // "0" turns reporting off.
  EXPECT_EXIT(std::exit(profiled_run("0")), testing::ExitedWithCode(0),
              testing::Not(HasSubstr("profile")));
}

}  // namespace
