/*
 * Paints the frames of a planned scene as 8-bit BGR images. The constructor draws everything that
 * stands still, from road and sidewalks to trees and grain, once into background_. Each render
 * call then copies that picture, turns the frame number into a time and draws the objects visible
 * at that time. The boxes come from the same box_at that the scene's ground truth is based on, so
 * picture and truth share one geometry. Sizes are given for a height of 1080 and scaled, and the
 * random details follow from the scene's seed.
 */
#include "scene_painter.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <utility>

namespace scene {
namespace {

// Components are in the order blue, green, red: kCentreLine has no blue and much green and red,
// which makes it yellow.
const cv::Scalar kGrass(70, 125, 80);
const cv::Scalar kTree(40, 90, 45);
const cv::Scalar kSidewalk(125, 125, 125);
const cv::Scalar kSidewalkJoint(112, 112, 112);
const cv::Scalar kCurb(175, 175, 175);
const cv::Scalar kAsphalt(72, 72, 72);
const cv::Scalar kMarking(230, 230, 230);
const cv::Scalar kCentreLine(0, 200, 230);

const cv::Scalar kBodies[] = {
    {235, 235, 235}, {20, 215, 245},  {20, 140, 250}, {110, 110, 250}, {250, 190, 100},
    {120, 235, 120}, {200, 200, 200}, {235, 225, 80}, {200, 160, 255},
};
// The counts follow the arrays, and draw takes the style modulo them, so a palette can grow
// without other edits; doing so changes which colour a given style gets.
constexpr int kBodyCount = sizeof(kBodies) / sizeof(kBodies[0]);
const cv::Scalar kTops[] = {{235, 235, 235}, {20, 215, 245}, {200, 160, 255}, {120, 235, 120}};
constexpr int kTopCount = sizeof(kTops) / sizeof(kTops[0]);
const cv::Scalar kWindow(245, 215, 170);
const cv::Scalar kWheel(25, 25, 25);
const cv::Scalar kSkin(150, 190, 235);
const cv::Scalar kTrousers(30, 30, 30);
const cv::Scalar kLamp(120, 245, 255);

// Faint fixed texture: smoothed uniform noise in [-1, 1], the same for a seed.
cv::Mat texture(int width, int height, uint32_t seed, double sigma) {
  // The generator is read row by row, so the loop order is part of the pattern. Dividing by 2^31
  // and subtracting 1 maps its 32-bit output to -1 up to just below 1.
  std::mt19937 engine(seed ^ 0x7e47u);
  cv::Mat noise(height, width, CV_32F);
  for (int y = 0; y < height; ++y) {
    float* row = noise.ptr<float>(y);
    for (int x = 0; x < width; ++x)
      row[x] = static_cast<float>(static_cast<double>(engine()) / 2147483648.0 - 1.0);
  }
  // An empty kernel size makes OpenCV derive it from sigma, which must therefore be positive.
  // Blurring flattens the noise, so it is stretched afterwards: extremes of -0.2 and 0.25 are
  // multiplied by 4 and become -0.8 and 1.
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
  double lo = 0.0;
  double hi = 0.0;
  cv::minMaxLoc(noise, &lo, &hi);
  const double peak = std::max(std::abs(lo), std::abs(hi));
  if (peak > 0.0) noise *= 1.0 / peak;
  return noise;
}

}  // namespace

ScenePainter::ScenePainter(const SceneModel& model) : model_(model) {
  const SceneSettings& s = model.settings();
  const Layout& l = model.layout();
  const double u = s.height / 1080.0;
  const int W = s.width;
  // Covers rows y1 up to but not including y2; the -1 is there because cv::rectangle includes both
  // corners. Neighbouring bands round the same edge, so they meet without a gap: at 1080p the top
  // sidewalk ends at row 204 and the asphalt starts at 205.
  auto band = [&](cv::Mat& img, double y1, double y2, const cv::Scalar& c) {
    cv::rectangle(img, cv::Point(0, static_cast<int>(std::lround(y1))),
                  cv::Point(W - 1, static_cast<int>(std::lround(y2)) - 1), c, cv::FILLED);
  };
  // x1, x2 and y are frame pixels, but thickness is in 1080p pixels and is scaled here, with a
  // minimum of one pixel. At height 360 a thickness of 6 becomes 2.
  auto hline = [&](cv::Mat& img, double x1, double x2, double y, double thickness,
                   const cv::Scalar& c) {
    const double half = std::max(1.0, thickness * u) / 2.0;
    cv::rectangle(
        img, cv::Point(static_cast<int>(std::lround(x1)), static_cast<int>(std::lround(y - half))),
        cv::Point(static_cast<int>(std::lround(x2)) - 1,
                  static_cast<int>(std::lround(y + half)) - 1),
        c, cv::FILLED);
  };

  // The new image is uninitialised; the five bands together must cover every row.
  cv::Mat img(s.height, W, CV_8UC3);
  band(img, 0, l.sidewalk_top_y1, kGrass);
  band(img, l.sidewalk_top_y1, l.road_y1, kSidewalk);
  band(img, l.road_y1, l.road_y2, kAsphalt);
  band(img, l.road_y2, l.sidewalk_bottom_y2, kSidewalk);
  band(img, l.sidewalk_bottom_y2, s.height, kGrass);
  // Paving joints and curbs.
  for (double x = 40.0 * u; x < W; x += 90.0 * u) {
    for (auto [y1, y2] :
         {std::pair{l.sidewalk_top_y1, l.road_y1}, std::pair{l.road_y2, l.sidewalk_bottom_y2}}) {
      cv::rectangle(img, cv::Point(static_cast<int>(x), static_cast<int>(y1)),
                    cv::Point(static_cast<int>(x + std::max(1.0, 2.0 * u)), static_cast<int>(y2)),
                    kSidewalkJoint, cv::FILLED);
    }
  }
  // Drawn after the joints, so the upper curb hides the row where their inclusive lower end
  // reaches the road.
  hline(img, 0, W, l.road_y1 + 3.0 * u, 6.0, kCurb);
  hline(img, 0, W, l.road_y2 - 3.0 * u, 6.0, kCurb);
  // Edge lines and lane markings lie in the free space between vehicle boxes.
  const std::vector<Lane>& lanes = model.lanes();
  hline(img, 0, W, l.road_y1 + 14.0 * u, 6.0, kMarking);
  hline(img, 0, W, l.road_y2 - 14.0 * u, 6.0, kMarking);
  // Writing i + 1 < size avoids unsigned wrap-around for an empty list. With directions -1, -1, 1,
  // 1 the double line falls between the second and third lanes, and the other two borders get
  // dashes of 60 with gaps of 60.
  for (size_t i = 0; i + 1 < lanes.size(); ++i) {
    const double y = lanes[i].y2;
    if (lanes[i].direction != lanes[i + 1].direction) {
      hline(img, 0, W, y - 5.0 * u, 5.0, kCentreLine);
      hline(img, 0, W, y + 5.0 * u, 5.0, kCentreLine);
    } else {
      for (double x = 20.0 * u; x < W; x += 120.0 * u)
        hline(img, x, x + 60.0 * u, y, 6.0, kMarking);
    }
  }
  // A few trees on the verges, at places fixed by the seed.
  std::mt19937 engine(s.seed ^ 0x3a11u);
  for (int i = 0; i < 6; ++i) {
    // Each tree stays in the middle part of its own sixth of the width: at 1920 the first lies
    // between x = 96 and 224.
    const double x = (i + 0.3 + 0.4 * (engine() / 4294967296.0)) * W / 6.0;
    const bool top = i % 2 == 0;
    const double y = top ? l.sidewalk_top_y1 * 0.5 : (l.sidewalk_bottom_y2 + s.height) * 0.5;
    const double room = top ? l.sidewalk_top_y1 : s.height - l.sidewalk_bottom_y2;
    cv::circle(img, cv::Point(static_cast<int>(x), static_cast<int>(y)),
               std::max(2, static_cast<int>(room * 0.35)), kTree, cv::FILLED, cv::LINE_AA);
  }

  // Texture: fine grain on asphalt and paving, coarser on grass.
  cv::Mat fine = texture(W, s.height, s.seed, 1.2 * u + 0.5);
  // Another seed keeps the coarse pattern from being a blurred copy of the fine one.
  cv::Mat coarse = texture(W, s.height, s.seed + 1, 4.0 * u + 0.5);
  cv::Mat amplitude(s.height, W, CV_32F);
  for (int y = 0; y < s.height; ++y) {
    const bool grass = y < l.sidewalk_top_y1 || y >= l.sidewalk_bottom_y2;
    const float* f = fine.ptr<float>(y);
    const float* c = coarse.ptr<float>(y);
    float* a = amplitude.ptr<float>(y);
    // Both textures lie in [-1, 1], so grass varies by at most 10 levels and the other rows by at
    // most 3.
    for (int x = 0; x < W; ++x) a[x] = grass ? 8.0f * c[x] + 2.0f * f[x] : 3.0f * f[x];
  }
  cv::Mat grain;
  cv::merge(std::vector<cv::Mat>{amplitude, amplitude, amplitude}, grain);
  // The grain is signed and fractional, so it is added in float; the conversion back rounds and
  // saturates to 0..255.
  img.convertTo(img, CV_32FC3);
  img += grain;
  img.convertTo(background_, CV_8UC3);
}

void ScenePainter::render(int frame, cv::Mat& bgr) const {
  // This is a deep copy, so drawing never touches background_, and a caller's image of the right
  // size and type is reused.
  background_.copyTo(bgr);
  const double t = model_.frame_time(frame);
  for (const SceneObject& o : model_.objects()) {
    if (model_.visible(o, t)) draw(bgr, o, t);
  }
}

void ScenePainter::draw(cv::Mat& bgr, const SceneObject& o, double t) const {
  const Box b = SceneModel::box_at(o, t);
  // Shapes are described facing right in fractions of the box; a vehicle driving to the left
  // is mirrored so that its front leads.
  const bool mirror = o.vx < 0.0;
  auto px = [&](double f) { return b.x1 + (mirror ? 1.0 - f : f) * o.w; };
  auto py = [&](double f) { return b.y1 + f * o.h; };
  auto rect = [&](double fx1, double fy1, double fx2, double fy2, const cv::Scalar& c) {
    double xa = px(fx1);
    double xb = px(fx2);
    // Mirroring reverses left and right: 0.95 to 1.0 becomes 0.05 to 0.0.
    if (xa > xb) std::swap(xa, xb);
    const cv::Point p1(static_cast<int>(std::lround(xa)), static_cast<int>(std::lround(py(fy1))));
    const cv::Point p2(static_cast<int>(std::lround(xb)) - 1,
                       static_cast<int>(std::lround(py(fy2))) - 1);
    // A part that rounds to no pixels must be skipped, as cv::rectangle would accept swapped
    // corners and still draw it.
    if (p2.x >= p1.x && p2.y >= p1.y) cv::rectangle(bgr, p1, p2, c, cv::FILLED);
  };
  // Radius in fractions of the box height; a disc centred at fy = 1 - r touches the bottom.
  auto disc = [&](double fx, double fy, double r, const cv::Scalar& c) {
    const cv::Point centre(static_cast<int>(std::lround(px(fx))),
                           static_cast<int>(std::lround(py(fy))));
    cv::circle(bgr, centre, std::max(1, static_cast<int>(std::lround(r * o.h))), c, cv::FILLED);
  };
  const cv::Scalar& body = kBodies[o.style % kBodyCount];
  const cv::Scalar& top = kTops[o.style % kTopCount];

  // Later shapes cover earlier ones, so the order matters. Each kind's shapes reach all four sides
  // of its box, keeping the painted size equal to the planned one; a car's wheels end at 0.82 +
  // 0.18 = 1.0.
  switch (o.kind) {
    case Kind::car:
      rect(0.0, 0.38, 1.0, 0.84, body);
      rect(0.2, 0.0, 0.76, 0.42, body);
      rect(0.25, 0.08, 0.46, 0.36, kWindow);
      rect(0.50, 0.08, 0.71, 0.36, kWindow);
      rect(0.95, 0.45, 1.0, 0.56, kLamp);
      disc(0.2, 0.82, 0.18, kWheel);
      disc(0.8, 0.82, 0.18, kWheel);
      break;
    case Kind::truck:
      rect(0.0, 0.0, 0.74, 0.86, body);
      // An offset of 3 within nine colours means the cab never matches the cargo body: style 7
      // uses entries 7 and 1.
      rect(0.74, 0.22, 1.0, 0.86, kBodies[(o.style + 3) % kBodyCount]);
      rect(0.82, 0.30, 0.96, 0.52, kWindow);
      disc(0.12, 0.86, 0.14, kWheel);
      disc(0.28, 0.86, 0.14, kWheel);
      disc(0.86, 0.86, 0.14, kWheel);
      break;
    case Kind::bus:
      rect(0.0, 0.0, 1.0, 0.88, body);
      for (int i = 0; i < 7; ++i) rect(0.05 + i * 0.13, 0.12, 0.15 + i * 0.13, 0.42, kWindow);
      disc(0.15, 0.88, 0.12, kWheel);
      disc(0.82, 0.88, 0.12, kWheel);
      break;
    case Kind::motorcycle:
      rect(0.0, 0.45, 1.0, 0.70, body);
      rect(0.38, 0.16, 0.62, 0.50, top);
      disc(0.5, 0.14, 0.14, kTops[0]);
      disc(0.18, 0.75, 0.25, kWheel);
      disc(0.82, 0.75, 0.25, kWheel);
      break;
    case Kind::bicycle:
      // Here the wheels come first, so that the frame is drawn over them.
      disc(0.22, 0.70, 0.30, kWheel);
      disc(0.78, 0.70, 0.30, kWheel);
      rect(0.0, 0.42, 1.0, 0.58, body);
      rect(0.36, 0.14, 0.60, 0.46, top);
      disc(0.48, 0.10, 0.10, kSkin);
      break;
    case Kind::person:
      disc(0.5, 0.10, 0.10, kSkin);
      rect(0.0, 0.20, 1.0, 0.58, top);
      rect(0.18, 0.58, 0.82, 1.0, kTrousers);
      break;
  }
}

}  // namespace scene
