#include "lapjv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include "BYTETracker.h"

// Straight transcription of the solver's steps, without the work-space sharing and vectorised
// scans of the production code; the two must agree on every assignment, ties included.
namespace reference {

// Stands in for an infinitely large cost wherever a running minimum starts.
constexpr double kLarge = 1000000.0;

// Column reduction and reduction transfer. Returns the number of free rows, or -1 when the
// uniqueness flags cannot be allocated.
int _ccrrt_dense(const unsigned int n, double* cost[], int* free_rows, int* x, int* y, double* v) {
  for (unsigned int k = 0; k < n; k++) {
    x[k] = -1;
    v[k] = kLarge;
    y[k] = 0;
  }
  for (unsigned int i = 0; i < n; i++) {
    for (unsigned int j = 0; j < n; j++) {
      const double c = cost[i][j];
      if (c < v[j]) {
        v[j] = c;
        y[j] = static_cast<int>(i);
      }
    }
  }
  bool* unique = new (std::nothrow) bool[n];
  if (unique == nullptr) return -1;
  for (unsigned int k = 0; k < n; k++) unique[k] = true;
  // Walking columns downwards leaves a row that is the minimum of several columns with the
  // highest-numbered one; the others lose their row.
  for (int j = static_cast<int>(n) - 1; j >= 0; j--) {
    const int i = y[j];
    if (x[i] < 0) {
      x[i] = j;
    } else {
      unique[i] = false;
      y[j] = -1;
    }
  }
  int n_free_rows = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (x[i] < 0) {
      free_rows[n_free_rows++] = static_cast<int>(i);
    } else if (unique[i]) {
      const int j = x[i];
      double min = kLarge;
      for (unsigned int j2 = 0; j2 < n; j2++) {
        if (static_cast<int>(j2) == j) continue;
        const double c = cost[i][j2] - v[j2];
        if (c < min) min = c;
      }
      v[j] -= min;
    }
  }
  delete[] unique;
  return n_free_rows;
}

// Augmenting row reduction. Returns the new number of free rows.
int _carr_dense(const unsigned int n, double* cost[], const unsigned int n_free_rows,
                int* free_rows, int* x, int* y, double* v) {
  unsigned int current = 0;
  int new_free_rows = 0;
  unsigned int rr_cnt = 0;
  while (current < n_free_rows) {
    rr_cnt++;
    const int free_i = free_rows[current++];
    int j1 = 0;
    double v1 = cost[free_i][0] - v[0];
    int j2 = -1;
    double v2 = kLarge;
    for (unsigned int j = 1; j < n; j++) {
      const double c = cost[free_i][j] - v[j];
      if (c < v2) {
        if (c >= v1) {
          v2 = c;
          j2 = static_cast<int>(j);
        } else {
          v2 = v1;
          v1 = c;
          j2 = j1;
          j1 = static_cast<int>(j);
        }
      }
    }
    int i0 = y[j1];
    const double v1_new = v[j1] - (v2 - v1);
    const bool v1_lowers = v1_new < v[j1];
    // The budget keeps a pass from cycling between rows that keep displacing each other.
    if (rr_cnt < current * n) {
      if (v1_lowers) {
        v[j1] = v1_new;
      } else if (i0 >= 0 && j2 >= 0) {
        j1 = j2;
        i0 = y[j2];
      }
      if (i0 >= 0) {
        if (v1_lowers) {
          free_rows[--current] = i0;
        } else {
          free_rows[new_free_rows++] = i0;
        }
      }
    } else {
      if (i0 >= 0) free_rows[new_free_rows++] = i0;
    }
    x[free_i] = j1;
    y[j1] = free_i;
  }
  return new_free_rows;
}

// Moves the to-do columns with the smallest d to positions [lo, hi); returns hi.
unsigned int _find_dense(const unsigned int n, unsigned int lo, const double* d, int* cols,
                         const int* y) {
  unsigned int hi = lo + 1;
  double mind = d[cols[lo]];
  for (unsigned int k = hi; k < n; k++) {
    const int j = cols[k];
    if (d[j] <= mind) {
      if (d[j] < mind) {
        hi = lo;
        mind = d[j];
      }
      cols[k] = cols[hi];
      cols[hi++] = j;
    }
  }
  return hi;
}

// Scans the columns on the scan list; returns a free column reached at the current minimum
// distance, or -1 after storing lo and hi back.
int _scan_dense(const unsigned int n, double* cost[], unsigned int* plo, unsigned int* phi,
                double* d, int* cols, int* pred, const int* y, const double* v) {
  unsigned int lo = *plo;
  unsigned int hi = *phi;
  while (lo != hi) {
    int j = cols[lo++];
    const int i = y[j];
    const double mind = d[j];
    const double h = cost[i][j] - v[j] - mind;
    for (unsigned int k = hi; k < n; k++) {
      j = cols[k];
      const double cred_ij = cost[i][j] - v[j] - h;
      if (cred_ij < d[j]) {
        d[j] = cred_ij;
        pred[j] = i;
        if (cred_ij == mind) {
          if (y[j] < 0) return j;
          cols[k] = cols[hi];
          cols[hi++] = j;
        }
      }
    }
  }
  *plo = lo;
  *phi = hi;
  return -1;
}

// Shortest augmenting path from free row start_i; returns the free column ending it, or -1 when
// the work arrays cannot be allocated.
int find_path_dense(const unsigned int n, double* cost[], const int start_i, int* y, double* v,
                    int* pred) {
  unsigned int lo = 0, hi = 0;
  int final_j = -1;
  unsigned int n_ready = 0;
  int* cols = new (std::nothrow) int[n];
  double* d = new (std::nothrow) double[n];
  if (cols == nullptr || d == nullptr) {
    delete[] cols;
    delete[] d;
    return -1;
  }
  for (unsigned int k = 0; k < n; k++) {
    cols[k] = static_cast<int>(k);
    pred[k] = start_i;
    d[k] = cost[start_i][k] - v[k];
  }
  while (final_j == -1) {
    if (lo == hi) {
      n_ready = lo;
      hi = _find_dense(n, lo, d, cols, y);
      for (unsigned int k = lo; k < hi; k++) {
        const int j = cols[k];
        if (y[j] < 0) final_j = j;
      }
    }
    if (final_j == -1) final_j = _scan_dense(n, cost, &lo, &hi, d, cols, pred, y, v);
  }
  const double mind = d[cols[lo]];
  for (unsigned int k = 0; k < n_ready; k++) {
    const int j = cols[k];
    v[j] += d[j] - mind;
  }
  delete[] cols;
  delete[] d;
  return final_j;
}

// Augmentation along shortest paths for every remaining free row. Returns 0, or -1 when a work
// array cannot be allocated.
int _ca_dense(const unsigned int n, double* cost[], const unsigned int n_free_rows,
              const int* free_rows, int* x, int* y, double* v) {
  int* pred = new (std::nothrow) int[n];
  if (pred == nullptr) return -1;
  for (unsigned int r = 0; r < n_free_rows; r++) {
    const int free_row = free_rows[r];
    int j = find_path_dense(n, cost, free_row, y, v, pred);
    if (j < 0) {
      delete[] pred;
      return -1;
    }
    int i = -1;
    while (i != free_row) {
      i = pred[j];
      y[j] = i;
      const int previous = x[i];
      x[i] = j;
      j = previous;
    }
  }
  delete[] pred;
  return 0;
}

int lapjv_reference(const unsigned int n, double* cost[], int* x, int* y) {
  int* free_rows = new (std::nothrow) int[n];
  double* v = new (std::nothrow) double[n];
  if (free_rows == nullptr || v == nullptr) {
    delete[] free_rows;
    delete[] v;
    return -1;
  }
  int ret = _ccrrt_dense(n, cost, free_rows, x, y, v);
  int i = 0;
  while (ret > 0 && i < 2) {
    ret = _carr_dense(n, cost, static_cast<unsigned int>(ret), free_rows, x, y, v);
    i++;
  }
  if (ret > 0) ret = _ca_dense(n, cost, static_cast<unsigned int>(ret), free_rows, x, y, v);
  delete[] free_rows;
  delete[] v;
  return ret;
}

}  // namespace reference

namespace {

using Matrix = std::vector<std::vector<float>>;

struct Assignment {
  std::vector<std::vector<int>> matches;
  std::vector<int> unmatched_rows;
  std::vector<int> unmatched_cols;
};

Assignment Assign(Matrix cost, int rows, int cols, float threshold) {
  Assignment a;
  BYTETracker::linear_assignment(cost, rows, cols, threshold, a.matches, a.unmatched_rows,
                                 a.unmatched_cols);
  return a;
}

// Cheapest complete assignment of a small square matrix, by trying every permutation.
double BruteForceMinimum(const std::vector<std::vector<double>>& cost) {
  std::vector<int> perm(cost.size());
  std::iota(perm.begin(), perm.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    double total = 0;
    for (size_t i = 0; i < perm.size(); i++) total += cost[i][perm[i]];
    best = std::min(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(LinearAssignment, EmptyMatrixLeavesEverythingUnmatched) {
  const Assignment a = Assign({}, 3, 2, 0.8f);
  EXPECT_TRUE(a.matches.empty());
  EXPECT_EQ(a.unmatched_rows, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(a.unmatched_cols, (std::vector<int>{0, 1}));
}

TEST(LinearAssignment, SmallProblems) {
  struct Case {
    const char* name;
    Matrix cost;
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatched_rows;
    std::vector<int> unmatched_cols;
  };
  const std::vector<Case> cases = {
      {"below cap", {{0.3f}}, {{0, 0}}, {}, {}},
      {"above cap", {{0.9f}}, {}, {0}, {0}},
      // 0.2 + 0.2 beats taking the cheap pair and paying 0.4 + 0.4 for the two left over.
      {"cross beats greedy", {{0.1f, 0.2f}, {0.2f, 0.9f}}, {{0, 1}, {1, 0}}, {}, {}},
      {"one column, cheapest row wins", {{0.5f}, {0.2f}, {0.4f}}, {{1, 0}}, {0, 2}, {}},
      {"one row, cheapest column wins", {{0.7f, 0.6f, 0.1f}}, {{0, 2}}, {}, {0, 1}},
      {"matches in row order",
       {{0.9f, 0.9f, 0.1f}, {0.1f, 0.9f, 0.9f}, {0.9f, 0.1f, 0.9f}},
       {{0, 2}, {1, 0}, {2, 1}},
       {},
       {}},
      {"rows above cap everywhere stay out", {{0.85f, 0.95f}, {0.3f, 0.99f}}, {{1, 0}}, {0}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = static_cast<int>(c.cost.size());
    const int cols = static_cast<int>(c.cost[0].size());
    const Assignment a = Assign(c.cost, rows, cols, 0.8f);
    EXPECT_EQ(a.matches, c.matches);
    EXPECT_EQ(a.unmatched_rows, c.unmatched_rows);
    EXPECT_EQ(a.unmatched_cols, c.unmatched_cols);
  }
}

TEST(Lapjv, ReportsTotalOfRealPairs) {
  const Matrix cost = {{0.1f, 0.2f}, {0.2f, 0.9f}};
  std::vector<int> rows, cols;
  const double total = BYTETracker::lapjv(cost, rows, cols, true, 0.8f, true);
  EXPECT_EQ(rows, (std::vector<int>{1, 0}));
  EXPECT_EQ(cols, (std::vector<int>{1, 0}));
  EXPECT_DOUBLE_EQ(total, static_cast<double>(0.2f) + static_cast<double>(0.2f));
  EXPECT_EQ(BYTETracker::lapjv(cost, rows, cols, true, 0.8f, false), 0.0);
}

TEST(Lapjv, RectangularWithoutExtensionRefuses) {
  const Matrix cost = {{0.1f, 0.2f, 0.3f}, {0.2f, 0.9f, 0.4f}};
  std::vector<int> rows, cols;
  testing::internal::CaptureStdout();
  const double total = BYTETracker::lapjv(cost, rows, cols, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "set extend_cost=True\n");
  EXPECT_EQ(total, 0.0);
  EXPECT_EQ(rows, (std::vector<int>{-1, -1}));
  EXPECT_EQ(cols, (std::vector<int>{-1, -1, -1}));
}

// Without a cap the padding costs more than any real pair, so every row of a wide matrix is
// matched, at the least total.
TEST(Lapjv, RectangularWithoutCapMatchesEveryRow) {
  const Matrix cost = {{0.1f, 0.2f, 0.3f}, {0.2f, 0.9f, 0.4f}};
  std::vector<int> rows, cols;
  const double total = BYTETracker::lapjv(cost, rows, cols, true);
  EXPECT_EQ(rows, (std::vector<int>{1, 0}));
  EXPECT_EQ(cols, (std::vector<int>{1, 0, -1}));
  EXPECT_DOUBLE_EQ(total, static_cast<double>(0.2f) + static_cast<double>(0.2f));
}

TEST(Lapjv, SquareWithoutCapIsCompleteAndOptimal) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (int trial = 0; trial < 50; trial++) {
    const int n = 1 + trial % 6;
    Matrix cost(n, std::vector<float>(n));
    std::vector<std::vector<double>> widened(n, std::vector<double>(n));
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < n; j++) widened[i][j] = cost[i][j] = uniform(rng);
    }
    std::vector<int> rows, cols;
    const double total = BYTETracker::lapjv(cost, rows, cols);
    EXPECT_NEAR(total, BruteForceMinimum(widened), 1e-9) << "trial " << trial;
    for (int i = 0; i < n; i++) {
      ASSERT_GE(rows[i], 0);
      EXPECT_EQ(cols[rows[i]], i);
    }
  }
}

// The solver must find the true optimum of the padded problem, including matrices with many
// equal entries (the tie paths of the augmenting row reduction and the path search).
TEST(LapjvInternal, MatchesBruteForceOnPaddedProblems) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 400; trial++) {
    const int rows = 1 + static_cast<int>(rng() % 3);
    const int cols = 1 + static_cast<int>(rng() % 3);
    const bool coarse = trial % 2 == 0;  // few distinct values: lots of ties
    Matrix cost(rows, std::vector<float>(cols));
    for (auto& row : cost) {
      for (float& c : row) {
        c = coarse ? static_cast<float>(rng() % 4) / 4.0f
                   : std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
      }
    }
    const float threshold = 0.7f;
    const Assignment a = Assign(cost, rows, cols, threshold);

    // Cost of the reported solution in the padded problem: each real row or column left out
    // pays half the threshold.
    double reported = 0;
    for (const auto& m : a.matches) {
      EXPECT_LE(cost[m[0]][m[1]], threshold);
      reported += cost[m[0]][m[1]];
    }
    reported +=
        (a.unmatched_rows.size() + a.unmatched_cols.size()) * static_cast<double>(threshold / 2.0f);
    EXPECT_EQ(a.matches.size() + a.unmatched_rows.size(), static_cast<size_t>(rows));
    EXPECT_EQ(a.matches.size() + a.unmatched_cols.size(), static_cast<size_t>(cols));

    const int n = rows + cols;
    std::vector<std::vector<double>> padded(n, std::vector<double>(n, threshold / 2.0f));
    for (int i = rows; i < n; i++) {
      for (int j = cols; j < n; j++) padded[i][j] = 0;
    }
    for (int i = 0; i < rows; i++) {
      for (int j = 0; j < cols; j++) padded[i][j] = cost[i][j];
    }
    EXPECT_NEAR(reported, BruteForceMinimum(padded), 1e-9) << "trial " << trial;

    std::vector<double*> pointers;
    for (auto& row : padded) pointers.push_back(row.data());
    std::vector<int> x(n), y(n);
    ASSERT_EQ(lapjv_internal(n, pointers.data(), x.data(), y.data()), 0);
    for (int i = 0; i < n; i++) EXPECT_EQ(y[x[i]], i);
  }
}

// Square problems of the shapes the tracker produces (padded IoU distances, with their blocks of
// equal values) and of other shapes, compared assignment by assignment with the reference. The
// tracker-shaped ones are also solved with their padding left implicit, which must give the very
// same assignment.
TEST(LapjvInternal, AgreesWithReferenceTranscription) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 600; trial++) {
    const int kind = trial % 5;
    std::vector<std::vector<double>> cost;
    std::vector<std::vector<float>> block;
    float half = 0;
    if (kind <= 1) {
      // Tracker-like: rows tracks, columns detections, mostly 1 with a few good overlaps and a
      // few entries equal to the padding, padded with half the threshold and a zero block. A
      // padding at or below zero lets real rows take padding columns from the start.
      const int rows = 1 + static_cast<int>(rng() % 60);
      const int cols = 1 + static_cast<int>(rng() % 60);
      const int n = rows + cols;
      const float thresholds[] = {0.8f, 0.5f, 0.0f, -0.2f};
      half = thresholds[(trial / 5 + kind) % 4] / 2.0f;
      block.assign(rows, std::vector<float>(cols));
      for (auto& row : block) {
        for (float& c : row) {
          const double u = unit(rng);
          c = u < 0.85 ? 1.0f : u < 0.9 ? half : static_cast<float>(u * 4 - 3.2);
        }
      }
      cost.assign(n, std::vector<double>(n, half));
      for (int i = rows; i < n; i++) {
        for (int j = cols; j < n; j++) cost[i][j] = 0;
      }
      for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) cost[i][j] = block[i][j];
      }
    } else {
      const int n = 1 + static_cast<int>(rng() % 40);
      cost.assign(n, std::vector<double>(n));
      for (auto& row : cost) {
        for (double& c : row) {
          if (kind == 2) c = unit(rng);
          if (kind == 3) c = static_cast<double>(rng() % 3);               // heavy ties
          if (kind == 4) c = unit(rng) < 0.05 ? 2e6 : unit(rng) * 10 - 5;  // beyond the cap
        }
      }
    }
    const unsigned n = static_cast<unsigned>(cost.size());
    std::vector<double*> rows;
    for (auto& row : cost) rows.push_back(row.data());
    std::vector<int> x(n), y(n), rx(n), ry(n);
    ASSERT_EQ(lapjv_internal(n, rows.data(), x.data(), y.data()), 0);
    ASSERT_EQ(reference::lapjv_reference(n, rows.data(), rx.data(), ry.data()), 0);
    EXPECT_EQ(x, rx) << "trial " << trial;
    EXPECT_EQ(y, ry) << "trial " << trial;
    if (!block.empty()) {
      std::vector<const float*> block_rows;
      for (auto& row : block) block_rows.push_back(row.data());
      std::fill(x.begin(), x.end(), -1);
      std::fill(y.begin(), y.end(), -1);
      ASSERT_EQ(lapjv_padded(block_rows.data(), static_cast<unsigned>(block.size()),
                             static_cast<unsigned>(block[0].size()), half, x.data(), y.data()),
                0);
      EXPECT_EQ(x, rx) << "padded, trial " << trial;
      EXPECT_EQ(y, ry) << "padded, trial " << trial;
    }
  }
}

// Small padded problems with few distinct values, some negative, and paddings on either side of
// zero: the shapes in which padding rows lower prices and push each other out, solved with the
// padding left implicit and compared with the reference on the padding written out.
TEST(LapjvPadded, AgreesWithReferenceOnSmallTiedProblems) {
  std::mt19937 rng(3);
  const float paddings[] = {0.4f, 0.25f, 0.0f, -0.1f, 0.5f, -0.5f, 2.0f, 1.0f};
  for (int trial = 0; trial < 20000; trial++) {
    const int rows = 1 + static_cast<int>(rng() % 4);
    const int cols = 1 + static_cast<int>(rng() % 4);
    const float pad = paddings[rng() % 8];
    std::vector<std::vector<float>> block(rows, std::vector<float>(cols));
    for (auto& row : block) {
      for (float& c : row) c = static_cast<float>(static_cast<int>(rng() % 7) - 2) / 2.0f;
    }
    const int n = rows + cols;
    std::vector<std::vector<double>> cost(n, std::vector<double>(n, pad));
    for (int i = rows; i < n; i++) {
      for (int j = cols; j < n; j++) cost[i][j] = 0;
    }
    for (int i = 0; i < rows; i++) {
      for (int j = 0; j < cols; j++) cost[i][j] = block[i][j];
    }
    std::vector<double*> cost_rows;
    for (auto& row : cost) cost_rows.push_back(row.data());
    std::vector<const float*> block_rows;
    for (auto& row : block) block_rows.push_back(row.data());
    std::vector<int> x(n), y(n), rx(n), ry(n);
    ASSERT_EQ(reference::lapjv_reference(n, cost_rows.data(), rx.data(), ry.data()), 0);
    ASSERT_EQ(lapjv_padded(block_rows.data(), rows, cols, pad, x.data(), y.data()), 0);
    ASSERT_EQ(x, rx) << "trial " << trial;
    ASSERT_EQ(y, ry) << "trial " << trial;
  }
}

}  // namespace
