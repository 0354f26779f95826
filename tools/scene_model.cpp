#include "scene_model.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace scene {
namespace {

// Sizes below are for a 1080-pixel-high frame and scale with the height.
constexpr double kReferenceHeight = 1080.0;

// Bands of the background as fractions of the height. Four lanes of 0.165 H (178 px at 1080p)
// hold vehicles at most 130 px high, so boxes in neighbouring lanes stay at least 48 px apart.
constexpr double kSidewalkTop = 0.10;
constexpr double kRoadTop = 0.19;
constexpr double kRoadBottom = 0.85;
constexpr double kSidewalkBottom = 0.93;
constexpr int kLanes = 4;

// Objects drawn closer than this are refused, so that a motion detector working on a
// subsampled frame still sees separate blobs (64 px is 16 px after subsampling by four).
constexpr double kGapX = 64.0;
constexpr double kGapY = 32.0;

// Attempts at fitting one object before it is left out.
constexpr int kAttempts = 400;

struct KindShape {
  Kind kind;
  double weight;  // share among vehicles
  double w_lo, w_hi, h_lo, h_hi;
  double pass_lo, pass_hi;  // seconds from starting to enter to having left the frame
};

// Vehicles are wider than tall; trucks and buses are the big ones.
constexpr KindShape kVehicles[] = {
    {Kind::car, 0.45, 190, 235, 72, 84, 2.5, 4.0},
    {Kind::truck, 0.14, 330, 420, 112, 130, 3.0, 4.5},
    {Kind::bus, 0.11, 400, 470, 116, 130, 3.0, 4.5},
    {Kind::motorcycle, 0.17, 92, 110, 56, 64, 2.3, 3.5},
    {Kind::bicycle, 0.13, 84, 96, 58, 66, 3.5, 5.0},
};
// Pedestrians are taller than wide and cross the road from one edge of the frame to the other.
constexpr KindShape kPedestrian = {Kind::person, 1.0, 30, 36, 86, 98, 4.5, 7.0};

// Our own mapping of mt19937 output to ranges: the standard distributions are not pinned down
// bit for bit, and the scene must be the same for a seed on every library.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  double unit() { return static_cast<double>(engine_()) / 4294967296.0; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  int index(int n) { return std::min(n - 1, static_cast<int>(unit() * n)); }

 private:
  std::mt19937 engine_;
};

const KindShape& pick_vehicle(Random& random) {
  double total = 0.0;
  for (const KindShape& shape : kVehicles) total += shape.weight;
  double r = random.uniform(0.0, total);
  for (const KindShape& shape : kVehicles) {
    if (r < shape.weight) return shape;
    r -= shape.weight;
  }
  return kVehicles[0];
}

// Duration of one pass, squeezed into the time the clip leaves for it.
double pick_pass(Random& random, const KindShape& shape, double available) {
  const double hi = std::min(shape.pass_hi, available);
  const double lo = std::min(shape.pass_lo, hi);
  return random.uniform(lo, hi);
}

bool too_close(const Box& a, const Box& b, double gap_x, double gap_y) {
  return a.x1 - gap_x < b.x2 && b.x1 < a.x2 + gap_x && a.y1 - gap_y < b.y2 && b.y1 < a.y2 + gap_y;
}

}  // namespace

int coco_class(Kind kind) {
  switch (kind) {
    case Kind::person:
      return 0;
    case Kind::bicycle:
      return 1;
    case Kind::car:
      return 2;
    case Kind::motorcycle:
      return 3;
    case Kind::bus:
      return 5;
    case Kind::truck:
      return 7;
  }
  return -1;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::person:
      return "person";
    case Kind::bicycle:
      return "bicycle";
    case Kind::car:
      return "car";
    case Kind::motorcycle:
      return "motorcycle";
    case Kind::bus:
      return "bus";
    case Kind::truck:
      return "truck";
  }
  return "unknown";
}

bool is_vehicle(Kind kind) { return kind != Kind::person; }

SceneModel SceneModel::plan(const SceneSettings& s) {
  if (s.width < 160 || s.height < 90 || s.width > 8192 || s.height > 8192 || s.width % 2 != 0 ||
      s.height % 2 != 0)
    throw std::invalid_argument("width and height must be even, from 160x90 to 8192x8192");
  if (!(s.fps > 0.0 && s.fps <= 240.0)) throw std::invalid_argument("fps must be in (0, 240]");
  if (!(s.seconds > 0.0 && s.seconds <= 3600.0))
    throw std::invalid_argument("seconds must be in (0, 3600]");
  if (!(s.line_x > 0.0 && s.line_x < 1.0)) throw std::invalid_argument("line_x must be in (0, 1)");
  if (!(s.empty_seconds >= 0.0 && 2.0 * s.empty_seconds < s.seconds))
    throw std::invalid_argument("empty road at both ends must leave time for traffic");
  if (s.vehicles < -1 || s.vehicles > 10000 || s.pedestrians < -1 || s.pedestrians > 10000)
    throw std::invalid_argument("object counts must be from 0 to 10000");

  SceneModel model;
  model.settings_ = s;
  const double W = s.width;
  const double H = s.height;
  const double u = H / kReferenceHeight;
  model.layout_ = {kSidewalkTop * H, kRoadTop * H, kRoadBottom * H, kSidewalkBottom * H};
  const double lane_h = (kRoadBottom - kRoadTop) * H / kLanes;
  for (int i = 0; i < kLanes; ++i) {
    // The upper half of the road drives right to left, the lower half left to right.
    model.lanes_.push_back(
        {kRoadTop * H + i * lane_h, kRoadTop * H + (i + 1) * lane_h, i < kLanes / 2 ? -1 : 1});
  }

  const int vehicles =
      s.vehicles >= 0 ? s.vehicles : static_cast<int>(std::lround(0.8 * s.seconds));
  const int pedestrians =
      s.pedestrians >= 0 ? s.pedestrians : static_cast<int>(std::lround(s.seconds / 5.0));
  const double start = s.empty_seconds;
  const double available = s.seconds - 2.0 * s.empty_seconds;
  const int frames = model.frame_count();

  // Refuses a candidate that comes too close to an accepted object in any frame both are in.
  auto fits = [&](const SceneObject& c) {
    for (const SceneObject& o : model.objects_) {
      const double from = std::max(c.t_enter, o.t_enter);
      const double to = std::min(c.t_exit, o.t_exit);
      if (from >= to) continue;
      const int k0 = std::max(0, static_cast<int>(std::floor(from * s.fps)));
      const int k1 = std::min(frames - 1, static_cast<int>(std::ceil(to * s.fps)));
      for (int k = k0; k <= k1; ++k) {
        const double t = model.frame_time(k);
        if (too_close(box_at(c, t), box_at(o, t), kGapX * u, kGapY * u)) return false;
      }
    }
    return true;
  };

  Random random(s.seed);
  // Pedestrians first: they cross every lane, so they are the hardest to fit; vehicles then
  // find gaps around them.
  for (int n = 0; n < pedestrians; ++n) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      SceneObject o{};
      o.kind = Kind::person;
      o.lane = -1;
      o.w = random.uniform(kPedestrian.w_lo, kPedestrian.w_hi) * u;
      o.h = random.uniform(kPedestrian.h_lo, kPedestrian.h_hi) * u;
      const double pass = pick_pass(random, kPedestrian, available);
      // Keep walkers away from the counting line: they never cross it.
      double cx = random.uniform(0.08 * W, 0.92 * W);
      if (std::abs(cx - s.line_x * W) < 0.06 * W) continue;
      const bool down = random.unit() < 0.5;
      o.t0 = random.uniform(start, start + available - pass);
      o.x0 = cx - o.w / 2.0;
      o.y0 = down ? -o.h : H;
      o.vx = 0.0;
      o.vy = (down ? 1.0 : -1.0) * (H + o.h) / pass;
      o.t_enter = o.t0;
      o.t_exit = o.t0 + pass;
      o.style = random.index(64);
      if (fits(o)) {
        model.objects_.push_back(o);
        break;
      }
    }
  }
  for (int n = 0; n < vehicles; ++n) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const KindShape& shape = pick_vehicle(random);
      SceneObject o{};
      o.kind = shape.kind;
      o.lane = random.index(kLanes);
      const Lane& lane = model.lanes_[o.lane];
      o.w = random.uniform(shape.w_lo, shape.w_hi) * u;
      o.h = random.uniform(shape.h_lo, shape.h_hi) * u;
      const double pass = pick_pass(random, shape, available);
      o.t0 = random.uniform(start, start + available - pass);
      o.x0 = lane.direction > 0 ? -o.w : W;
      o.y0 = (lane.y1 + lane.y2) / 2.0 - o.h / 2.0;
      o.vx = lane.direction * (W + o.w) / pass;
      o.vy = 0.0;
      o.t_enter = o.t0;
      o.t_exit = o.t0 + pass;
      o.style = random.index(64);
      if (fits(o)) {
        model.objects_.push_back(o);
        break;
      }
    }
  }

  std::stable_sort(
      model.objects_.begin(), model.objects_.end(),
      [](const SceneObject& a, const SceneObject& b) { return a.t_enter < b.t_enter; });
  for (size_t i = 0; i < model.objects_.size(); ++i) model.objects_[i].id = static_cast<int>(i + 1);
  return model;
}

int SceneModel::frame_count() const {
  return static_cast<int>(std::lround(settings_.seconds * settings_.fps));
}

double SceneModel::frame_time(int frame) const { return frame / settings_.fps; }

double SceneModel::line_px() const { return settings_.line_x * settings_.width; }

Box SceneModel::box_at(const SceneObject& o, double t) {
  const double x1 = o.x0 + o.vx * (t - o.t0);
  const double y1 = o.y0 + o.vy * (t - o.t0);
  return {x1, y1, x1 + o.w, y1 + o.h};
}

bool SceneModel::visible(const SceneObject& o, double t) const {
  // A micro-pixel of tolerance: a box that has just left lies at the edge up to rounding error.
  constexpr double e = 1e-6;
  const Box b = box_at(o, t);
  return b.x2 > e && b.x1 < settings_.width - e && b.y2 > e && b.y1 < settings_.height - e;
}

bool SceneModel::crossing(const SceneObject& o, double* time, int* frame) const {
  if (o.vx == 0.0) return false;
  const double lx = line_px();
  const double t = o.t0 + (lx - (o.x0 + o.w / 2.0)) / o.vx;
  auto past = [&](int k) {
    const Box b = box_at(o, frame_time(k));
    const double cx = (b.x1 + b.x2) / 2.0;
    return o.vx > 0.0 ? cx >= lx : cx <= lx;
  };
  int k = std::max(0, static_cast<int>(std::ceil(t * settings_.fps - 1e-9)));
  while (k < frame_count() && !past(k)) ++k;
  while (k > 0 && past(k - 1)) --k;
  if (k >= frame_count() || (k == 0 && t < 0.0)) return false;
  *time = t;
  *frame = k;
  return true;
}

nlohmann::json SceneModel::truth() const {
  using nlohmann::json;
  json objects = json::array();
  json crossings = json::array();
  int lr = 0;
  int rl = 0;
  for (const SceneObject& o : objects_) {
    const char* direction = o.vx > 0.0   ? "left_to_right"
                            : o.vx < 0.0 ? "right_to_left"
                            : o.vy > 0.0 ? "top_to_bottom"
                                         : "bottom_to_top";
    json item = {{"id", o.id},
                 {"class", coco_class(o.kind)},
                 {"class_name", kind_name(o.kind)},
                 {"direction", direction},
                 {"lane", o.lane},
                 {"width", o.w},
                 {"height", o.h},
                 {"motion", {{"t0", o.t0}, {"x0", o.x0}, {"y0", o.y0}, {"vx", o.vx}, {"vy", o.vy}}},
                 {"visible", {{"from", o.t_enter}, {"to", o.t_exit}}}};
    double t = 0.0;
    int k = 0;
    if (crossing(o, &t, &k)) {
      item["crossing"] = {{"time", t}, {"frame", k}};
      if (is_vehicle(o.kind)) {
        crossings.push_back({{"id", o.id},
                             {"class", coco_class(o.kind)},
                             {"direction", direction},
                             {"time", t},
                             {"frame", k}});
        (o.vx > 0.0 ? lr : rl) += 1;
      }
    } else {
      item["crossing"] = nullptr;
    }
    objects.push_back(item);
  }
  std::stable_sort(crossings.begin(), crossings.end(), [](const json& a, const json& b) {
    return a["time"].get<double>() < b["time"].get<double>();
  });
  return {{"width", settings_.width},
          {"height", settings_.height},
          {"fps", settings_.fps},
          {"seconds", settings_.seconds},
          {"frames", frame_count()},
          {"seed", settings_.seed},
          {"line_x", settings_.line_x},
          {"line_px", line_px()},
          {"empty_seconds", settings_.empty_seconds},
          {"counted_classes", {1, 2, 3, 5, 7}},
          {"expected_crossings", {{"lr", lr}, {"rl", rl}}},
          {"crossings", crossings},
          {"objects", objects}};
}

}  // namespace scene
