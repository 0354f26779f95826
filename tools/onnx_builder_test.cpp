// Every operation of the test-model builder, run through OpenCV's ONNX importer as the software
// card runs models, against values computed here: the builder's promise that its models load
// and compute what they say.
#include "onnx_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <opencv2/dnn.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnx_builder {
namespace {

// Input x: float [1, 3, 4, 4] holding 0, 1, ..., 47 (NCHW).
float x_at(int c, int y, int x) { return static_cast<float>(c * 16 + y * 4 + x); }

// The model must name its input x and its output y. The result comes back as a flat copy in memory
// order, so callers can check the values and how many there are, but not the shape.
std::vector<float> run(const Model& m, const cv::Mat& input) {
  const std::string bytes = m.serialize();
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  net.setInput(input, "x");
  cv::Mat out = net.forward("y");
  return std::vector<float>(out.ptr<float>(), out.ptr<float>() + out.total());
}

TEST(OnnxBuilder, OperationsComputeWhatTheySayUnderOpenCv) {
  struct Case {
    const char* what;
    std::function<Value(Model&, const Value&)> build;
    std::vector<float> expected;
  };
  const float mean = 23.5f;  // of 0..47
  std::vector<float> planes_to_packed, doubled_plus_one, squares, relu;
  // The channel index runs fastest, as in packed pixels, so the list begins 0, 16, 32, 1, 17, 33.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) planes_to_packed.push_back(x_at(c, y, x));
  for (int i = 0; i < 48; ++i) {
    doubled_plus_one.push_back(2.f * i + 1.f);
    squares.push_back(static_cast<float>(i * i));
    // This is max(0, 10 - i): 1 at i = 9 and 0 from i = 10 on, so both sides of Relu's bend are
    // covered.
    relu.push_back(i < 10 ? 10.f - i : 0.f);
  }
  const Case cases[] = {
      {"from_mean constant",
       [](Model& m, const Value& x) {
         // A factor of 0 cancels the mean, so the four constants come out whatever x holds.
         return m.from_mean(x, {2, 2}, 0.f, {4, 3, 2, 1});
       },
       {4, 3, 2, 1}},
      {"from_mean weighted",
       [](Model& m, const Value& x) {
         // Both elements are 2 * 23.5 + 1 = 48; the single offset serves the two of them.
         return m.from_mean(x, {1, 2}, 2.f, {1});
       },
       {2 * mean + 1, 2 * mean + 1}},
      {"mean", [](Model& m, const Value& x) { return m.mean(x); }, {mean}},
      {"channel_mean",
       [](Model& m, const Value& x) { return m.channel_mean(x); },
       {7.5f, 23.5f, 39.5f}},
      {"scale", [](Model& m, const Value& x) { return m.scale(x, 2.f, 1.f); }, doubled_plus_one},
      {"mul", [](Model& m, const Value& x) { return m.mul(x, x); }, squares},
      {"add with constant",
       [](Model& m, const Value& x) {
         return m.add(m.channel_mean(x), m.constant({1, 3, 1, 1}, {100, 200, 300}));
       },
       {107.5f, 223.5f, 339.5f}},
      {"transpose to packed",
       [](Model& m, const Value& x) {
         return m.transpose(x, {0, 2, 3, 1});
       },
       planes_to_packed},
      {"concat",
       [](Model& m, const Value& x) {
         return m.concat({m.reshape(m.channel_mean(x), {1, 3}), m.mean(x)}, 1);
       },
       {7.5f, 23.5f, 39.5f, mean}},
      {"dense",
       [](Model& m, const Value& x) {
         // Each weight row belongs to an input and each column to an output: y0 = 7.5 + 39.5 + 0.5
         // = 47.5 and y1 = 23.5 - 1 = 22.5. Read as [2, 3], the same six numbers would give other
         // results.
         return m.dense(m.reshape(m.channel_mean(x), {1, 3}), {1, 0, 0, 1, 1, 0}, {0.5f, -1.f});
       },
       {7.5f + 39.5f + 0.5f, 23.5f - 1.f}},  // weights [3, 2]: rows 0 and 2 feed y0
      {"conv picks a channel",
       [](Model& m, const Value& x) {
         return m.mean(m.conv(x, 1, 1, 1, {0, 0, 1}, {0.25f}));  // channel 2 plus 0.25
       },
       {39.5f + 0.25f}},
      {"conv 2x2 stride 2",  // mean of each 2x2 block over the three channels
       [](Model& m, const Value& x) {
         // In channel 0 the first block holds 0, 1, 4, 5 with mean 2.5; averaging over the
         // channels adds 16, giving 18.5. One block to the right adds 2, one block down adds 8.
         return m.conv(x, 1, 2, 2, std::vector<float>(12, 1.f / 12), {0.f});
       },
       {18.5f, 20.5f, 26.5f, 28.5f}},
      {"op",
       [](Model& m, const Value& x) {
         return m.op("Relu", {m.scale(x, -1.f, 10.f)}, {1, 3, 4, 4});
       },
       relu},
  };
  int shape[] = {1, 3, 4, 4};
  cv::Mat input(4, shape, CV_32F);
  for (int i = 0; i < 48; ++i) input.ptr<float>()[i] = static_cast<float>(i);
  for (const Case& c : cases) {
    // Each case needs its own model, because all of them use the names x and y and a taken output
    // name is refused.
    Model m;
    const Value x = m.input("x", Element::kFloat, {1, 3, 4, 4});
    m.output("y", c.build(m, x));
    std::vector<float> got;
    ASSERT_NO_THROW(got = run(m, input)) << c.what;
    // The sizes must agree before the loop below indexes the expected values; a mismatch ends the
    // whole test.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    // The largest expected value is 47 * 47 = 2209, where neighbouring floats lie about 0.00024
    // apart, so 1e-3 leaves room for a few rounding steps.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-3) << c.what;
  }
}

TEST(OnnxBuilder, Uint8InputsAreCastAndOutputsKeepTheirOrder) {
  Model m;
  const Value x = m.input("x", Element::kUint8, {1, 2, 2, 3});
  // The input is packed (NHWC), so it is turned into planes before the mean is taken per channel.
  m.output("zz", m.reshape(m.channel_mean(m.transpose(x, {0, 3, 1, 2})), {1, 3}));
  m.output("aa", m.scale(x, 1.f, 0.f));
  const std::string bytes = m.serialize();
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  int shape[] = {1, 2, 2, 3};
  cv::Mat input(4, shape, CV_8U);
  for (int i = 0; i < 12; ++i) input.data[i] = static_cast<uint8_t>(10 * i);
  net.setInput(input, "x");
  std::vector<cv::Mat> outs;
  // The names are deliberately not in alphabetical order: sorting them would swap the two results.
  net.forward(outs, std::vector<cv::String>{"zz", "aa"});
  ASSERT_EQ(outs.size(), 2u);
  // Channel 0 owns every third byte from 0 on: 0, 30, 60, 90, mean 45. Channel 2 starts at 20 and
  // has mean 65.
  EXPECT_EQ(outs[0].at<float>(0), (0 + 30 + 60 + 90) / 4.f);
  EXPECT_EQ(outs[0].at<float>(2), (20 + 50 + 80 + 110) / 4.f);
  EXPECT_EQ(outs[1].ptr<float>()[11], 110.f);
}

TEST(OnnxBuilder, MisuseIsRefused) {
  Model m;
  const Value x = m.input("x", Element::kFloat, {1, 3, 4, 4});
  // The input has 48 elements, so a shape of 47 cannot hold them. The next line repeats axis 1 and
  // drops axis 3.
  EXPECT_THROW(m.reshape(x, {1, 47}), std::runtime_error);
  EXPECT_THROW(m.transpose(x, {0, 1, 1, 2}), std::runtime_error);
  EXPECT_THROW(m.add(x, m.mean(x)), std::runtime_error);
  EXPECT_THROW(m.constant({2, 2}, {1, 2, 3}), std::runtime_error);
  EXPECT_THROW(m.input("bad", Element::kFloat, {1, 0}), std::runtime_error);
  EXPECT_THROW(m.output("y", x), std::runtime_error) << "an input is made by no node";
  const Value y = m.mean(x);
  // This call is outside EXPECT_THROW, so it also shows that the refused attempt above did not use
  // up the name y.
  m.output("y", y);
  EXPECT_THROW(m.output("y", m.mean(x)), std::runtime_error) << "name taken";
  ScratchDir dir;
  EXPECT_THROW(m.write(dir.file("no/such/dir/m.onnx")), std::runtime_error);
}

}  // namespace
}  // namespace onnx_builder
