// Display drawing: where a detection lands on the 640x360 canvas, its colour and its label.
#include "drawing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "qz_bytetrack.h"
#include "text_cache.h"

namespace trelvo {
namespace {

using qzpipeline::ai::Detection;

cv::Mat black() { return cv::Mat(360, 640, CV_8UC3, cv::Scalar::all(0)); }

Detection box(float x1, float y1, float x2, float y2, int32_t class_id = 2, int64_t track_id = -1) {
  return Detection{x1, y1, x2, y2, 0.9f, class_id, track_id};
}

cv::Vec3b bgr(const cv::Scalar& s) {
  return cv::Vec3b(static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]),
                   static_cast<uint8_t>(s[2]));
}

int lit(const cv::Mat& image) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  return cv::countNonZero(grey);
}

TEST(Drawing, ColourIsTheTrackColourOfIdPlusOneInBlueGreenRedOrder) {
  const int64_t ids[] = {
      -1, 0, 1, 2, 17, 359, int64_t{1} << 40, std::numeric_limits<int64_t>::max()};
  for (int64_t id : ids) {
    const uint32_t c =
        qzpipeline::tracking::ByteTrack::ColorForTrackId(static_cast<uint64_t>(id) + 1);
    EXPECT_EQ(color(id), cv::Scalar(c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff, 0)) << id;
  }
  // Neighbouring ids must not share a colour, or class and track colours would blur together.
  EXPECT_NE(color(2), color(17));
}

TEST(Drawing, BoxesWithoutAreaOnTheCanvasDrawNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Detection cases[] = {
      box(300, 30, 301, 300),     // one column after truncation (100.0 and 100.33)
      box(300, 300, 900, 302),    // one row
      box(900, 30, 300, 300),     // right of left edge swapped
      box(-300, 30, -30, 300),    // wholly left of the canvas: both edges clamp to 0
      box(1950, 30, 2100, 300),   // wholly right: both edges clamp to 639
      box(300, 1100, 900, 1200),  // wholly below
      box(nan, nan, nan, nan),   box(inf, inf, inf, inf), box(-inf, -inf, -inf, -inf),
  };
  for (const Detection& d : cases) {
    cv::Mat canvas = black();
    small_box(canvas, d, "count");
    EXPECT_EQ(lit(canvas), 0) << d.x1 << "," << d.y1 << "," << d.x2 << "," << d.y2;
  }
}

TEST(Drawing, EdgesOutsideTheFrameClampToTheCanvasBorder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // left -30 -> column 0, right 2000 (or an absurd 1e30) -> column 639; rows 30 to 300.
  for (float right : {2000.0f, 1e30f}) {
    cv::Mat canvas = black();
    small_box(canvas, box(-30, 90, right, 900), "count");
    const cv::Vec3b colour = bgr(color(2));
    EXPECT_EQ(canvas.at<cv::Vec3b>(150, 0), colour) << right;
    EXPECT_EQ(canvas.at<cv::Vec3b>(150, 639), colour) << right;
    EXPECT_EQ(canvas.at<cv::Vec3b>(300, 320), colour) << right;
    EXPECT_EQ(lit(canvas(cv::Rect(1, 31, 638, 269))), 0) << "inside of the box " << right;
  }
  // A single non-finite edge of an otherwise sane box is survivable.
  cv::Mat canvas = black();
  small_box(canvas, box(nan, 90, 900, 900), "count");
  small_box(canvas, box(300, 90, std::numeric_limits<float>::infinity(), 900), "count");
}

TEST(Drawing, LabelOfABoxAtTheTopStaysReadableBelowRowTwelve) {
  // Top at row 5 (frame row 15): top - 3 would put the label above the canvas.
  cv::Mat canvas = black();
  small_box(canvas, box(300, 15, 1800, 900), "count");
  // Columns right of the box's left edge and rows between the top edge and the baseline hold
  // only the label.
  const cv::Rect above(95, 0, 60, 3);
  const cv::Rect glyphs(102, 6, 25, 7);   // rows 6-12
  const cv::Rect below(102, 16, 25, 40);  // well under the baseline, inside the box
  EXPECT_EQ(lit(canvas(above)), 0);
  EXPECT_GT(lit(canvas(glyphs)), 20);
  EXPECT_EQ(lit(canvas(below)), 0);
}

TEST(Drawing, LabelAndColourFollowTheTrackWhenThereIsOne) {
  struct Case {
    int32_t class_id;
    int64_t track_id;
    const char* kind;
    const char* label;
    int64_t colour_id;
  };
  const Case cases[] = {
      {2, 17, "count", "car #17", 17},     {2, -1, "count", "car", 2},
      {2, 0, "pcd", "person_cycle #0", 0},  // track 0 is a track
      {2, -5, "helmet", "e-bike", 2},       // any negative id means untracked
      {-1, -1, "vehicle", "class-1", -1},
  };
  for (const Case& c : cases) {
    cv::Mat canvas = black();
    small_box(canvas, box(150, 300, 900, 750, c.class_id, c.track_id), c.kind);
    // The same picture drawn by hand: the box from (50, 100) to (300, 250), the label on the
    // row three above its top.
    cv::Mat expected = black();
    const cv::Scalar colour = color(c.colour_id);
    cv::rectangle(expected, cv::Point(50, 100), cv::Point(300, 250), colour, 1, cv::LINE_8);
    small_text(expected, c.label, 50, 97, 0.32, colour);
    cv::Mat diff;
    cv::absdiff(canvas, expected, diff);
    // Repeated texts are replayed from a cache, which may round a blended pixel differently.
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8) << c.label;
  }
}

TEST(Drawing, StatusLineWithACachedTailLooksLikeTheWholeLine) {
  cv::RNG rng(11);
  cv::Mat background(360, 640, CV_8UC3);
  rng.fill(background, cv::RNG::UNIFORM, 0, 256);
  const std::string tail = " | objects 3 | video independent of AI";
  for (const char* head :
       {"AI #1", "AI #7", "AI #10", "AI #99", "AI #12345", "AI #123456", "AI #1234567"}) {
    cv::Mat split = background.clone();
    small_text_with_tail(split, head, tail, 8, 25, 0.31, cv::Scalar(240, 240, 240));
    cv::Mat whole = background.clone();
    cv::putText(whole, std::string(head) + tail, cv::Point(8, 25), cv::FONT_HERSHEY_SIMPLEX, 0.31,
                cv::Scalar(12, 12, 12), 3, cv::LINE_AA);
    cv::putText(whole, std::string(head) + tail, cv::Point(8, 25), cv::FONT_HERSHEY_SIMPLEX, 0.31,
                cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
    cv::Mat diff, close;
    cv::absdiff(split, whole, diff);
    // The same picture but for rounding, and a faint seam where head meets tail.
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 48) << head;
    cv::inRange(diff, cv::Scalar::all(0), cv::Scalar::all(8), close);
    EXPECT_LE(static_cast<int>(close.total()) - cv::countNonZero(close), 64) << head;
  }
}

TEST(Drawing, RepeatedTextLooksLikeTextDrawnAnew) {
  cv::RNG rng(7);
  cv::Mat background(360, 640, CV_8UC3);
  rng.fill(background, cv::RNG::UNIFORM, 0, 256);
  const std::string legend = "Image-line crossings | moving camera | loops accumulate";
  // Drawn directly by OpenCV, as the first drawing of a text is.
  cv::Mat direct = background.clone();
  cv::putText(direct, legend, cv::Point(8, 347), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(12, 12, 12), 3, cv::LINE_AA);
  cv::putText(direct, legend, cv::Point(8, 347), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
  // The same text three times: drawn, then cached, then replayed; also half off the canvas.
  for (int round = 0; round < 3; ++round) {
    cv::Mat canvas = background.clone();
    small_text(canvas, legend, 8, 347, 0.32, cv::Scalar(240, 240, 240));
    cv::Mat diff;
    cv::absdiff(canvas, direct, diff);
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8) << "round " << round;
  }
  cv::Mat edge = background.clone();
  for (int round = 0; round < 2; ++round) small_text(edge, legend, -40, 4, 0.32, {240, 240, 240});
  cv::Mat edge_direct = background.clone();
  cv::putText(edge_direct, legend, cv::Point(-40, 4), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(12, 12, 12), 3, cv::LINE_AA);
  cv::putText(edge_direct, legend, cv::Point(-40, 4), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
  cv::putText(edge_direct, legend, cv::Point(-40, 4), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(12, 12, 12), 3, cv::LINE_AA);
  cv::putText(edge_direct, legend, cv::Point(-40, 4), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(240, 240, 240), 1, cv::LINE_AA);
  cv::Mat diff;
  cv::absdiff(edge, edge_direct, diff);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8);
}

// Track labels come and go for as long as a run lasts: the cache keeps only the texts used last,
// so its memory stays flat, and the texts a display draws every time stay cached.
TEST(Drawing, TextCacheKeepsOnlyTheTextsUsedLast) {
  TextCache cache;
  cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  const std::string legend = "Image-line crossings | moving camera | loops accumulate";
  const cv::Scalar white(240, 240, 240);
  for (int track = 0; track < 1000; ++track) {
    cache.draw(canvas, legend, cv::Point(8, 347), 0.32, white, 3, 1);
    for (int again = 0; again < 2; ++again)
      cache.draw(canvas, "car #" + std::to_string(track), cv::Point(100, 100), 0.32, white, 3, 1);
    EXPECT_LE(cache.size(), TextCache::kMaxEntries);
  }
  EXPECT_EQ(cache.size(), TextCache::kMaxEntries);
  // The legend, replayed from its patch, still looks drawn anew.
  cv::Mat replayed(360, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cache.draw(replayed, legend, cv::Point(8, 347), 0.32, white, 3, 1);
  cv::Mat direct(360, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cv::putText(direct, legend, cv::Point(8, 347), cv::FONT_HERSHEY_SIMPLEX, 0.32,
              cv::Scalar(12, 12, 12), 3, cv::LINE_AA);
  cv::putText(direct, legend, cv::Point(8, 347), cv::FONT_HERSHEY_SIMPLEX, 0.32, white, 1,
              cv::LINE_AA);
  cv::Mat diff;
  cv::absdiff(replayed, direct, diff);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8);
}

}  // namespace
}  // namespace trelvo
