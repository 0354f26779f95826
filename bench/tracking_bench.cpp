// Tracker benchmarks: one facade update per iteration on a scene of moving boxes, and the
// assignment solver on 50 x 50 problems. Scenes come from a fixed seed, so runs are comparable.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "BYTETracker.h"
#include "detection.h"
#include "lapjv.h"
#include "qz_bytetrack.h"

namespace {

using qzpipeline::ai::Detection;
using qzpipeline::tracking::ByteTrack;
using qzpipeline::tracking::ByteTrackOptions;

// Frames of a looping scene: each object drifts on its own ellipse around a home position in a
// 1920x1080 frame, with a little size breathing and detector jitter. The motion repeats every
// kPeriod frames, so cycling the frames never teleports an object.
constexpr int kPeriod = 240;

std::vector<std::vector<Detection>> MakeScene(int objects, int classes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  struct Object {
    float cx, cy, ax, ay, phase, w, h, score;
    int class_id;
  };
  std::vector<Object> scene;
  for (int i = 0; i < objects; i++) {
    Object o;
    o.cx = 100 + unit(rng) * 1720;
    o.cy = 100 + unit(rng) * 880;
    o.ax = 20 + unit(rng) * 80;  // up to ~2 px per frame
    o.ay = 10 + unit(rng) * 40;
    o.phase = unit(rng) * 6.2831853f;
    o.w = 40 + unit(rng) * 80;
    o.h = 60 + unit(rng) * 120;
    o.score = 0.5f + unit(rng) * 0.45f;
    o.class_id = i % classes;
    scene.push_back(o);
  }
  std::vector<std::vector<Detection>> frames(kPeriod);
  for (int t = 0; t < kPeriod; t++) {
    const float angle = 6.2831853f * t / kPeriod;
    for (const Object& o : scene) {
      const float cx = o.cx + o.ax * std::cos(angle + o.phase) + (unit(rng) - 0.5f) * 2;
      const float cy = o.cy + o.ay * std::sin(angle + o.phase) + (unit(rng) - 0.5f) * 2;
      const float w = o.w * (1 + 0.05f * std::sin(angle * 3 + o.phase));
      const float h = o.h * (1 + 0.05f * std::sin(angle * 3 + o.phase));
      // Now and then a detection weakens (partial occlusion): the second association's case.
      const float score = unit(rng) < 0.1f ? 0.2f + unit(rng) * 0.14f : o.score;
      frames[t].push_back(
          Detection{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, score, o.class_id, -1});
    }
  }
  return frames;
}

void RunTracker(benchmark::State& state, int classes) {
  const auto frames = MakeScene(50, classes, 20240611u);
  ByteTrackOptions options;
  options.fps = 30;
  options.buffer_frames = 90;
  options.min_score = 0;
  options.smoothing = true;
  ByteTrack tracker(options);
  // Settle into steady state: every object confirmed and moving.
  for (int t = 0; t < kPeriod; t++) tracker.Update(frames[t]);
  size_t t = 0;
  size_t reported = 0;
  for (auto _ : state) {
    const auto out = tracker.Update(frames[t]);
    reported += out.size();
    benchmark::DoNotOptimize(out.data());
    t = (t + 1) % kPeriod;
  }
  state.counters["tracks/frame"] =
      benchmark::Counter(static_cast<double>(reported) / state.iterations());
}

void BM_TrackerUpdate50OneClass(benchmark::State& state) { RunTracker(state, 1); }
void BM_TrackerUpdate50FiveClasses(benchmark::State& state) { RunTracker(state, 5); }

// 50 tracks against 50 detections as the first association sees them: IoU distances of
// predicted boxes to slightly moved detections, in shuffled detection order.
std::vector<std::vector<float>> IouCostMatrix(unsigned seed) {
  const auto frames = MakeScene(50, 1, seed);
  std::vector<int> order(50);
  for (int i = 0; i < 50; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  std::vector<TrackBox> tracks, detections;
  for (int i = 0; i < 50; i++) {
    const Detection& a = frames[0][i];
    const Detection& b = frames[1][order[i]];
    tracks.push_back({a.x1, a.y1, a.x2, a.y2});
    detections.push_back({b.x1, b.y1, b.x2, b.y2});
  }
  auto cost = BYTETracker::ious(tracks, detections);
  for (auto& row : cost) {
    for (float& c : row) c = 1 - c;
  }
  return cost;
}

std::vector<std::vector<float>> UniformCostMatrix(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> cost(50, std::vector<float>(50));
  for (auto& row : cost) {
    for (float& c : row) c = unit(rng);
  }
  return cost;
}

void RunAssignment(benchmark::State& state, std::vector<std::vector<float>> cost) {
  size_t matched = 0;
  for (auto _ : state) {
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatched_rows, unmatched_cols;
    BYTETracker::linear_assignment(cost, 50, 50, 0.8f, matches, unmatched_rows, unmatched_cols);
    matched += matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = benchmark::Counter(static_cast<double>(matched) / state.iterations());
}

// The general dense solver on the padded 100 x 100 problem of the IoU matrix above (threshold 0.8:
// padding 0.4, zero block) written out in doubles. linear_assignment solves the same problem with
// the padding left implicit; this shows what that saves.
void BM_LapjvInternalPadded50x50Iou(benchmark::State& state) {
  const auto cost = IouCostMatrix(7u);
  const int n = 100;
  std::vector<double> padded(n * n, static_cast<double>(0.8f / 2.0f));
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      if (i < 50 && j < 50) padded[i * n + j] = cost[i][j];
      if (i >= 50 && j >= 50) padded[i * n + j] = 0;
    }
  }
  std::vector<double*> rows(n);
  for (int i = 0; i < n; i++) rows[i] = padded.data() + i * n;
  std::vector<int> x(n), y(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(lapjv_internal(n, rows.data(), x.data(), y.data()));
    benchmark::DoNotOptimize(x.data());
  }
}

void BM_LinearAssignment50x50Iou(benchmark::State& state) {
  RunAssignment(state, IouCostMatrix(7u));
}
void BM_LinearAssignment50x50Uniform(benchmark::State& state) {
  RunAssignment(state, UniformCostMatrix(7u));
}

}  // namespace

BENCHMARK(BM_TrackerUpdate50OneClass);
BENCHMARK(BM_TrackerUpdate50FiveClasses);
BENCHMARK(BM_LinearAssignment50x50Iou);
BENCHMARK(BM_LapjvInternalPadded50x50Iou);
BENCHMARK(BM_LinearAssignment50x50Uniform);

BENCHMARK_MAIN();
