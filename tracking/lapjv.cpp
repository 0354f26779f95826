#include "lapjv.h"

#include <cstddef>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Stands in for an infinitely large cost wherever a running minimum starts.
constexpr double kLarge = 1000000.0;

// Two doubles side by side, for the scans below: SSE2 where the compiler targets it, otherwise
// the compiler's generic vectors (NEON on AArch64, scalar code elsewhere). Each lane computes
// exactly what the scalar code would.
#if defined(__SSE2__)
typedef __m128d v2d;
inline v2d load2(const double* p) { return _mm_loadu_pd(p); }
inline v2d sub2(v2d a, v2d b) { return _mm_sub_pd(a, b); }
inline v2d splat2(double x) { return _mm_set1_pd(x); }
inline void store2(double* p, v2d x) { _mm_storeu_pd(p, x); }
// True when a[l] < b[l] or c[l] < d[l] in some lane l.
inline bool any_less(v2d a, v2d b, v2d c, v2d d) {
  return _mm_movemask_pd(_mm_or_pd(_mm_cmplt_pd(a, b), _mm_cmplt_pd(c, d))) != 0;
}
#else
typedef double v2d __attribute__((vector_size(16)));
inline v2d load2(const double* p) {
  v2d r;
  std::memcpy(&r, p, sizeof(r));
  return r;
}
inline v2d sub2(v2d a, v2d b) { return a - b; }
inline v2d splat2(double x) { return v2d{x, x}; }
inline void store2(double* p, v2d x) { std::memcpy(p, &x, sizeof(x)); }
inline bool any_less(v2d a, v2d b, v2d c, v2d d) {
  const auto m = (a < b) | (c < d);
  return (m[0] | m[1]) != 0;
}
#endif

// The scans below look for the rare element that changes a running minimum. They test four
// elements at a time and fall back to the element-by-element rule, in order, only for a group
// in which some element passes the test; elements that fail it change nothing in the scalar rule
// either, so the outcome (ties and NaN included) is that of a plain left-to-right scan.

// Smallest of row[k] - v[k] over k in [begin, end), starting from `min`.
double min_reduced(const double* row, const double* v, unsigned int begin, unsigned int end,
                   double min) {
  unsigned int k = begin;
  for (; k + 4 <= end; k += 4) {
    const v2d c01 = sub2(load2(row + k), load2(v + k));
    const v2d c23 = sub2(load2(row + k + 2), load2(v + k + 2));
    const v2d m = splat2(min);
    if (any_less(c01, m, c23, m)) {
      double c[4];
      store2(c, c01);
      store2(c + 2, c23);
      for (int l = 0; l < 4; l++) {
        if (c[l] < min) min = c[l];
      }
    }
  }
  for (; k < end; k++) {
    const double c = row[k] - v[k];
    if (c < min) min = c;
  }
  return min;
}

// Column reduction and reduction transfer. Returns the number of free rows. `unique` (n entries)
// is work space.
int _ccrrt_dense(const unsigned int n, double* cost[], int* free_rows, int* x, int* y, double* v,
                 bool* unique) {
  for (unsigned int k = 0; k < n; k++) {
    x[k] = -1;
    v[k] = kLarge;
    y[k] = 0;
  }
  // Column minima; only a strictly lower value replaces, so the lowest row wins ties.
  for (unsigned int i = 0; i < n; i++) {
    const double* row = cost[i];
    unsigned int j = 0;
    for (; j + 4 <= n; j += 4) {
      if (!any_less(load2(row + j), load2(v + j), load2(row + j + 2), load2(v + j + 2))) continue;
      for (unsigned int k = j; k < j + 4; k++) {
        if (row[k] < v[k]) {
          v[k] = row[k];
          y[k] = static_cast<int>(i);
        }
      }
    }
    for (; j < n; j++) {
      if (row[j] < v[j]) {
        v[j] = row[j];
        y[j] = static_cast<int>(i);
      }
    }
  }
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
      const unsigned int j = static_cast<unsigned int>(x[i]);
      v[j] -= min_reduced(cost[i], v, j + 1, n, min_reduced(cost[i], v, 0, j, kLarge));
    }
  }
  return n_free_rows;
}

// Lowest and second-lowest reduced cost of a row: u1 at the first column j1 that attains the
// minimum, u2 (starting from kLarge) at column j2 (-1 when none), as a left-to-right scan finds
// them.
struct TwoMinima {
  int j1;
  double u1;
  int j2;
  double u2;

  void step(double c, int j) {
    if (c < u2) {
      if (c >= u1) {
        u2 = c;
        j2 = j;
      } else {
        u2 = u1;
        u1 = c;
        j2 = j1;
        j1 = j;
      }
    }
  }
};

TwoMinima two_minima(const unsigned int n, const double* row, const double* v) {
  TwoMinima t{0, row[0] - v[0], -1, kLarge};
  unsigned int j = 1;
  for (; j + 4 <= n; j += 4) {
    const v2d c01 = sub2(load2(row + j), load2(v + j));
    const v2d c23 = sub2(load2(row + j + 2), load2(v + j + 2));
    const v2d limit = splat2(t.u2);
    if (any_less(c01, limit, c23, limit)) {
      double c[4];
      store2(c, c01);
      store2(c + 2, c23);
      for (int l = 0; l < 4; l++) t.step(c[l], static_cast<int>(j) + l);
    }
  }
  for (; j < n; j++) t.step(row[j] - v[j], static_cast<int>(j));
  return t;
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
    const TwoMinima t = two_minima(n, cost[free_i], v);
    int j1 = t.j1;
    const double v1 = t.u1;
    const int j2 = t.j2;
    const double v2 = t.u2;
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
unsigned int _find_dense(const unsigned int n, unsigned int lo, const double* d, int* cols) {
  unsigned int hi = lo + 1;
  double mind = d[cols[lo]];
  unsigned int k = hi;
  for (; k < n; k++) {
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

// Shortest augmenting path from free row start_i; returns the free column ending it. `cols` and
// `d` (n entries each) are scratch space.
int find_path_dense(const unsigned int n, double* cost[], const int start_i, int* y, double* v,
                    int* pred, int* cols, double* d) {
  unsigned int lo = 0, hi = 0;
  int final_j = -1;
  unsigned int n_ready = 0;
  const double* row = cost[start_i];
  for (unsigned int k = 0; k < n; k++) {
    cols[k] = static_cast<int>(k);
    pred[k] = start_i;
    d[k] = row[k] - v[k];
  }
  while (final_j == -1) {
    if (lo == hi) {
      n_ready = lo;
      hi = _find_dense(n, lo, d, cols);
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
  return final_j;
}

// Augmentation along shortest paths for every remaining free row. `pred`, `cols` and `d`
// (n entries each) are scratch space.
void _ca_dense(const unsigned int n, double* cost[], const unsigned int n_free_rows,
               const int* free_rows, int* x, int* y, double* v, int* pred, int* cols, double* d) {
  for (unsigned int r = 0; r < n_free_rows; r++) {
    const int free_row = free_rows[r];
    int j = find_path_dense(n, cost, free_row, y, v, pred, cols, d);
    int i = -1;
    while (i != free_row) {
      i = pred[j];
      y[j] = i;
      const int previous = x[i];
      x[i] = j;
      j = previous;
    }
  }
}

}  // namespace

int lapjv_internal(const unsigned int n, double* cost[], int* x, int* y) {
  // All work arrays come from one block: prices v and distances d (doubles) first, then the
  // free-row list, pred and cols (ints), then the uniqueness flags.
  const size_t int_bytes = 3 * sizeof(int) * static_cast<size_t>(n);
  const size_t tail_doubles = (int_bytes + n + sizeof(double) - 1) / sizeof(double);
  double* block = new (std::nothrow) double[2 * static_cast<size_t>(n) + tail_doubles];
  if (block == nullptr) return -1;
  double* v = block;
  double* d = block + n;
  int* free_rows = reinterpret_cast<int*>(block + 2 * static_cast<size_t>(n));
  int* pred = free_rows + n;
  int* cols = pred + n;
  bool* unique = reinterpret_cast<bool*>(cols + n);

  int ret = _ccrrt_dense(n, cost, free_rows, x, y, v, unique);
  int i = 0;
  while (ret > 0 && i < 2) {
    ret = _carr_dense(n, cost, static_cast<unsigned int>(ret), free_rows, x, y, v);
    i++;
  }
  if (ret > 0) {
    _ca_dense(n, cost, static_cast<unsigned int>(ret), free_rows, x, y, v, pred, cols, d);
    ret = 0;
  }
  delete[] block;
  return ret;
}
