// trelvo_infer as a user runs it, on the stand-in models and generated scenes: results in the
// picture's own pixels, the files it writes, its refusals; and its frames against the ones the
// software card's decode pipeline delivers for the same files. Then the models of `make models`
// on a real street frame, when they are there: the trained ones, and the real networks' graphs
// with untrained weights (`make models UNTRAINED=1`) where the hub serves no trained weights.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "picture_frames.h"
#include "qzcl_manager.h"
#include "qzvsdk/pipeline/pipeline.h"
#include "scene_model.h"
#include "scene_painter.h"
#include "test_support/process.h"
#include "test_support/scenes.h"

namespace trelvo {
namespace {

using nlohmann::json;
using testing::ProcessResult;

const std::string kSegModel = std::string(TRELVO_MODEL_DIR) + "/seg.onnx";
const std::string kDepthModel = std::string(TRELVO_MODEL_DIR) + "/depth.onnx";

ProcessResult infer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TRELVO_INFER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_process(argv);
}

// Standard output is result lines only: every line is a JSON object.
std::vector<json> lines(const ProcessResult& r) {
  std::vector<json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    json parsed = json::parse(line, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << "not a result line: " << line;
    if (parsed.is_object()) out.push_back(std::move(parsed));
  }
  return out;
}

// A 768x576 picture of the generated road (not 16:9, so that every result is stretched back)
// with one vehicle wholly inside, and its box in the picture's pixels.
struct Picture {
  std::string path;
  scene::Box box;
};

Picture scene_picture(const std::string& dir, const std::string& name) {
  scene::SceneSettings settings;
  settings.width = 768;
  settings.height = 576;
  settings.seconds = 8;
  settings.vehicles = 1;
  settings.pedestrians = 0;
  const scene::SceneModel model = scene::SceneModel::plan(settings);
  const scene::SceneObject& car = model.objects().at(0);
  // Halfway between wholly in and about to leave: the box is inside whichever way it drives.
  const double in = car.t_enter + std::abs(car.w / car.vx);
  const double out = car.t_exit - std::abs(car.w / car.vx);
  const int frame = static_cast<int>((in + out) / 2 * settings.fps);
  cv::Mat bgr;
  scene::ScenePainter(model).render(frame, bgr);
  const Picture picture{dir + "/" + name, scene::SceneModel::box_at(car, model.frame_time(frame))};
  EXPECT_GE(picture.box.x1, 0);
  EXPECT_LE(picture.box.x2, settings.width);
  EXPECT_TRUE(cv::imwrite(picture.path, bgr));
  return picture;
}

double iou(const json& box, const scene::Box& b) {
  const double x1 = std::max(box[0].get<double>(), b.x1), y1 = std::max(box[1].get<double>(), b.y1);
  const double x2 = std::min(box[2].get<double>(), b.x2), y2 = std::min(box[3].get<double>(), b.y2);
  const double inter = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
  const double a =
      (box[2].get<double>() - box[0].get<double>()) * (box[3].get<double>() - box[1].get<double>());
  return inter / (a + (b.x2 - b.x1) * (b.y2 - b.y1) - inter);
}

TEST(TrelvoInfer, SegFindsTheObjectWhereItIsInThePicturesOwnPixels) {
  const std::string dir = testing::temp_dir("infer_seg");
  const Picture picture = scene_picture(dir, "road.png");
  const ProcessResult r = infer({"seg", kSegModel, picture.path, "--dump", dir + "/dump"});
  ASSERT_EQ(r.status, 0) << r.last_lines();
  const std::vector<json> out = lines(r);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0]["image"], picture.path);
  EXPECT_FALSE(out[0].contains("frame"));

  const json* found = nullptr;
  for (const json& d : out[0]["detections"])
    if (iou(d["box"], picture.box) > 0.8) found = &d;
  ASSERT_NE(found, nullptr) << "no detection on the vehicle at " << picture.box.x1 << ","
                            << picture.box.y1 << " " << picture.box.x2 << "," << picture.box.y2
                            << ": " << r.out;
  const json& d = *found;
  // A vehicle class, named by the COCO table.
  const std::map<int, std::string> vehicles = {
      {1, "bicycle"}, {2, "car"}, {3, "motorcycle"}, {5, "bus"}, {7, "truck"}};
  ASSERT_EQ(vehicles.count(d["class_id"].get<int>()), 1u) << d;
  EXPECT_EQ(d["label"], vehicles.at(d["class_id"].get<int>()));
  EXPECT_GE(d["score"].get<double>(), 0.3);
  // The vehicle fills its box edge to edge; its mask is most of the box, never more.
  const double area = (picture.box.x2 - picture.box.x1) * (picture.box.y2 - picture.box.y1);
  EXPECT_GT(d["mask_pixels"].get<double>(), 0.6 * area);
  EXPECT_LT(d["mask_pixels"].get<double>(), 1.1 * area);
  // The dumped mask is the counted one, at the picture's size, and lies on the vehicle.
  const cv::Mat mask = cv::imread(d["mask"].get<std::string>(), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(mask.empty()) << d["mask"];
  EXPECT_EQ(mask.size(), cv::Size(768, 576));
  EXPECT_EQ(cv::countNonZero(mask), d["mask_pixels"].get<int>());
  const cv::Rect on(cv::Point(static_cast<int>(picture.box.x1), static_cast<int>(picture.box.y1)),
                    cv::Point(static_cast<int>(picture.box.x2), static_cast<int>(picture.box.y2)));
  EXPECT_GT(cv::countNonZero(mask(on)), 0.95 * cv::countNonZero(mask));
}

TEST(TrelvoInfer, DepthWritesItsColourImageAndRawMapForThePicture) {
  const std::string dir = testing::temp_dir("infer_depth");
  const Picture picture = scene_picture(dir, "road.png");
  const ProcessResult r =
      infer({"depth", kDepthModel, picture.path, "--out", dir + "/out", "--dump", dir + "/dump"});
  ASSERT_EQ(r.status, 0) << r.last_lines();
  const std::vector<json> out = lines(r);
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0]["output"], dir + "/out/road-depth.png");
  const cv::Mat colour = cv::imread(out[0]["output"].get<std::string>());
  ASSERT_FALSE(colour.empty());
  EXPECT_EQ(colour.size(), cv::Size(768, 576));
  EXPECT_GT(cv::norm(colour, cv::NORM_INF), 0.0);  // not all black
  // The raw map covers the frame's footprint of the model input: 16:9, without the padding.
  const cv::Mat raw = cv::imread(out[0]["depth_raw"].get<std::string>(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(raw.type(), CV_32F) << out[0]["depth_raw"];
  EXPECT_NEAR(static_cast<double>(raw.cols) / raw.rows, 16.0 / 9.0, 0.05);
}

TEST(TrelvoInfer, VideoFramesAreTakenEveryNAndNamedByNumber) {
  const testing::Scene scene = testing::small_scene();  // 60 frames
  const std::string dir = testing::temp_dir("infer_video");
  const ProcessResult r = infer({"depth", kDepthModel, scene.video, "--every", "25", "--out", dir});
  ASSERT_EQ(r.status, 0) << r.last_lines();
  const std::vector<json> out = lines(r);
  ASSERT_EQ(out.size(), 3u) << r.out;
  for (size_t i = 0; i < out.size(); ++i) {
    const int frame = static_cast<int>(25 * i);
    EXPECT_EQ(out[i]["frame"], frame);
    EXPECT_EQ(out[i]["image"], scene.video + "#" + std::to_string(frame));
    const std::string stem = std::filesystem::path(scene.video).stem().string();
    EXPECT_EQ(out[i]["output"], dir + "/" + stem + "-" + std::to_string(frame) + "-depth.png");
    EXPECT_TRUE(std::filesystem::exists(out[i]["output"].get<std::string>()));
  }
}

TEST(TrelvoInfer, BadInputGetsALineOnStandardErrorAndStatusOne) {
  const std::string dir = testing::temp_dir("infer_bad");
  const Picture good = scene_picture(dir, "road.png");
  testing::write_file(dir + "/notes.png", "not a picture\n");
  const struct {
    std::vector<std::string> args;
    std::string error;  // in standard error
    size_t results;     // lines still printed
  } cases[] = {
      {{"seg", dir + "/none.onnx", good.path}, "Missing model " + dir + "/none.onnx", 0},
      {{"segment", kSegModel, good.path}, "unknown model kind 'segment'", 0},
      {{"depth", kSegModel, good.path, "--out", dir}, kSegModel + " is not a depth model", 0},
      {{"seg", kDepthModel, good.path}, kDepthModel + " is not a seg model", 0},
      {{"seg", kSegModel}, "no picture given", 0},
      {{"seg", kSegModel, good.path, "--every", "0"}, "--every needs a whole number", 0},
      // Pictures that cannot be read are skipped; the others still give their lines.
      {{"seg", kSegModel, dir + "/gone.png", good.path}, dir + "/gone.png: cannot open", 1},
      {{"seg", kSegModel, good.path, dir + "/notes.png"}, dir + "/notes.png: ", 1},
  };
  for (const auto& c : cases) {
    const ProcessResult r = infer(c.args);
    const std::string what = c.args[0] + " " + c.args[1] + " ...: " + r.last_lines();
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_NE(r.err.find("trelvo_infer: " + c.error), std::string::npos) << what;
    EXPECT_EQ(lines(r).size(), c.results) << what;
  }
}

// The frames a picture becomes, byte for byte those the card's decoder delivers: through
// scaling (a smaller H.264 clip, a PNG), the full-range JPEG path, and the direct decoding of
// a 1080p H.264 clip.
TEST(PictureFrames, AreTheFramesTheCardsDecoderDelivers) {
  ASSERT_EQ(qzcl_Dev_Init(0), 0);
  const std::string dir = testing::temp_dir("infer_frames");
  const Picture png = scene_picture(dir, "road.png");
  const Picture jpeg = scene_picture(dir, "road.jpg");
  const std::string sources[] = {png.path, jpeg.path, testing::small_scene().video,
                                 testing::generated_scene({"--seconds", "2", "--empty", "0.5",
                                                           "--vehicles", "1", "--pedestrians", "0"})
                                     .video};
  constexpr size_t kBytes = 1920 * 1080 * 3 / 2;
  for (const std::string& source : sources) {
    PictureFrames frames(source);
    PictureFrame mine;
    ASSERT_TRUE(frames.next(mine)) << source;
    EXPECT_EQ(frames.still(), source == png.path || source == jpeg.path) << source;

    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<qzvsdk::common::QzImage> delivered;
    auto pipeline = qzvsdk::pipeline::CreatePipeline();
    qzvsdk::pipeline::PipelineConfig config;
    config.input = source;
    config.output_image.format = qzvsdk::common::PixelFormat::kNV12;
    config.output_image.width = 1920;
    config.output_image.height = 1080;
    ASSERT_TRUE(pipeline->Open(config)) << source;
    pipeline->SetFrameCallback([&](std::shared_ptr<qzvsdk::common::QzImage> frame) {
      std::lock_guard<std::mutex> lock(mutex);
      if (delivered == nullptr) delivered = std::move(frame);
      arrived.notify_all();
    });
    ASSERT_TRUE(pipeline->Start());
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(
          arrived.wait_for(lock, std::chrono::seconds(20), [&] { return delivered != nullptr; }));
    }
    pipeline->Stop();
    std::vector<uint8_t> theirs(kBytes);
    const auto plane = [&](size_t p) {
      return reinterpret_cast<const void*>(delivered->physical_address(p));
    };
    ASSERT_EQ(delivered->stride(0), 1920u);
    ASSERT_EQ(qzcl_Memcpy(theirs.data(), plane(0), 1920 * 1080, 2, 0), 0);
    ASSERT_EQ(qzcl_Memcpy(theirs.data() + 1920 * 1080, plane(1), kBytes / 3, 2, 0), 0);
    delivered.reset();
    pipeline->Close();
    ASSERT_EQ(mine.nv12.size(), kBytes);
    EXPECT_EQ(std::memcmp(mine.nv12.data(), theirs.data(), kBytes), 0) << source;
  }
}

// ---- The models of `make models`, on the street frame of the people detector's tests ----

const std::string kStreetFrame =
    std::string(TRELVO_SOURCE_DIR) + "/plugins/people/testdata/street_frame.jpg";

std::string made_model(const std::string& file) {
  return std::string(TRELVO_SOURCE_DIR) + "/models/" + file;
}

bool readable(const std::string& path) { return std::filesystem::is_regular_file(path); }

TEST(TrelvoInferTrained, SegFindsThePeopleOnTheStreetWithTheirMasks) {
  const std::string model = made_model("yolo26n-seg.onnx");
  if (!readable(model)) GTEST_SKIP() << "no " << model << " (make models fetches YOLO26n-seg)";
  const std::string dir = testing::temp_dir("infer_trained_seg");
  const ProcessResult r = infer({"seg", model, kStreetFrame, "--dump", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> out = lines(r);
  ASSERT_EQ(out.size(), 1u);
  int people = 0;
  for (const json& d : out[0]["detections"]) {
    if (d["label"] != "person" || d["score"].get<double>() < 0.5) continue;
    ++people;
    const std::vector<double> box = d["box"].get<std::vector<double>>();
    const double area = (box[2] - box[0]) * (box[3] - box[1]);
    // A walker's mask fills a good part of its box and never more than the box.
    EXPECT_GT(d["mask_pixels"].get<double>(), 0.25 * area) << d.dump();
    EXPECT_LE(d["mask_pixels"].get<double>(), 1.05 * area) << d.dump();
  }
  EXPECT_GE(people, 3) << r.out;
}

TEST(TrelvoInferTrained, DepthPutsTheNearPavementNearerThanTheFarSide) {
  const std::string model = made_model("depth-anything-v2-small.onnx");
  if (!readable(model))
    GTEST_SKIP() << "no " << model << " (make models fetches Depth Anything V2 Small)";
  const std::string dir = testing::temp_dir("infer_trained_depth");
  const ProcessResult r = infer({"depth", model, kStreetFrame, "--out", dir, "--dump", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> out = lines(r);
  ASSERT_EQ(out.size(), 1u);
  const cv::Mat depth = cv::imread(out[0]["depth_raw"].get<std::string>(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(depth.type(), CV_32F);
  // The camera looks down onto the plaza: the bottom of the frame is the ground at its feet.
  const int band = depth.rows / 4;
  const double near = cv::mean(depth.rowRange(depth.rows - band, depth.rows))[0];
  const double far = cv::mean(depth.rowRange(0, band))[0];
  EXPECT_LT(near, far);
}

// The real networks' graphs as the exporters make them, prepared for the card: they load in the
// card's engine, give the layouts the channel's decoders take, and run through them on a real
// frame. With untrained weights the results themselves mean nothing.
TEST(TrelvoInferRealGraphs, PreparedExportsRunThroughTheChannelsDecoders) {
  const std::string seg = made_model("untrained/yolo26n-seg.onnx");
  const std::string depth = made_model("untrained/depth-anything-v2-small.onnx");
  if (!readable(seg) || !readable(depth))
    GTEST_SKIP() << "no " << seg << " or " << depth << " (make models UNTRAINED=1 makes them)";
  const std::string dir = testing::temp_dir("infer_real_graphs");

  const ProcessResult s = infer({"seg", seg, kStreetFrame});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::vector<json> seg_out = lines(s);
  ASSERT_EQ(seg_out.size(), 1u);
  EXPECT_TRUE(seg_out[0]["detections"].is_array());
  EXPECT_NE(s.err.find("\"input\":[1,384,640,3]"), std::string::npos) << s.err;

  const ProcessResult d = infer({"depth", depth, kStreetFrame, "--out", dir, "--dump", dir});
  ASSERT_EQ(d.status, 0) << d.err;
  const std::vector<json> depth_out = lines(d);
  ASSERT_EQ(depth_out.size(), 1u);
  EXPECT_NE(d.err.find("\"input\":[1,224,392,3]"), std::string::npos) << d.err;
  const cv::Mat raw =
      cv::imread(depth_out[0]["depth_raw"].get<std::string>(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(raw.type(), CV_32F);
  // 1920x1080 placed centred at 392x221 in the 392x224 input: the frame's footprint.
  EXPECT_EQ(raw.size(), cv::Size(392, 221));
  EXPECT_TRUE(cv::checkRange(raw));
}

}  // namespace
}  // namespace trelvo
