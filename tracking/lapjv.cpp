#include "lapjv.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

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
inline v2d load2(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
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
inline v2d load2(const float* p) { return v2d{p[0], p[1]}; }
inline v2d sub2(v2d a, v2d b) { return a - b; }
inline v2d splat2(double x) { return v2d{x, x}; }
inline void store2(double* p, v2d x) { std::memcpy(p, &x, sizeof(x)); }
inline bool any_less(v2d a, v2d b, v2d c, v2d d) {
  const auto m = (a < b) | (c < d);
  return (m[0] | m[1]) != 0;
}
#endif

// The solver reads the cost matrix only through a matrix type, so the padded problem the
// tracker builds need not be written out. A matrix type provides
//   double at(i, j): one entry, widened to double;
//   runs(i, begin, end, f): calls f(values, b, e) for consecutive pieces [b, e) of row i that
//     cover [begin, end) in ascending order, where `values` is a Stored or a Repeated;
//   repeats_previous_row_from(i): a column from which on row i is known to equal row i - 1
//     entry for entry (0: the whole row; size(): nowhere);
//   row_class(i): a number below size(), the same for rows known to be equal entry for entry.
// Stored and Repeated give a piece's entries one at a time (at) or two at a time (pair), both
// indexed by column.
template <typename T>
struct Stored {
  const T* values;
  double at(unsigned int k) const { return values[k]; }
  v2d pair(unsigned int k) const { return load2(values + k); }
};

struct Repeated {
  double value;
  double at(unsigned int) const { return value; }
  v2d pair(unsigned int) const { return splat2(value); }
};

// Rows of doubles held by the caller.
class DenseMatrix {
 public:
  DenseMatrix(double* const* rows, unsigned int n) : rows_(rows), n_(n) {}
  unsigned int size() const { return n_; }
  double at(unsigned int i, unsigned int j) const { return rows_[i][j]; }
  template <typename F>
  void runs(unsigned int i, unsigned int begin, unsigned int end, F&& f) const {
    if (begin < end) f(Stored<double>{rows_[i]}, begin, end);
  }
  unsigned int repeats_previous_row_from(unsigned int) const { return n_; }
  unsigned int row_class(unsigned int i) const { return i; }

 private:
  double* const* rows_;
  unsigned int n_;
};

// A rectangular matrix of floats with its padding computed on the fly: rows from n_rows on and
// columns from n_cols on hold `pad`, except the block where both are padding, which holds 0.
class PaddedMatrix {
 public:
  PaddedMatrix(const float* const* rows, unsigned int n_rows, unsigned int n_cols, float pad)
      : rows_(rows), n_rows_(n_rows), n_cols_(n_cols), pad_(pad) {}
  unsigned int size() const { return n_rows_ + n_cols_; }
  double at(unsigned int i, unsigned int j) const {
    if (i < n_rows_) return j < n_cols_ ? static_cast<double>(rows_[i][j]) : pad_;
    return j < n_cols_ ? pad_ : 0.0;
  }
  template <typename F>
  void runs(unsigned int i, unsigned int begin, unsigned int end, F&& f) const {
    const unsigned int split = n_cols_ < begin ? begin : (n_cols_ > end ? end : n_cols_);
    if (i < n_rows_) {
      if (begin < split) f(Stored<float>{rows_[i]}, begin, split);
      if (split < end) f(Repeated{pad_}, split, end);
    } else {
      if (begin < split) f(Repeated{pad_}, begin, split);
      if (split < end) f(Repeated{0.0}, split, end);
    }
  }
  // All padding rows are alike, and the real rows share their padding columns.
  unsigned int repeats_previous_row_from(unsigned int i) const {
    if (i == 0 || i == n_rows_) return size();
    return i < n_rows_ ? n_cols_ : 0;
  }
  unsigned int row_class(unsigned int i) const { return i < n_rows_ ? i : n_rows_; }

 private:
  const float* const* rows_;
  unsigned int n_rows_;
  unsigned int n_cols_;
  double pad_;
};

// The scans below look for the rare element that changes a running minimum. They test four
// elements at a time and fall back to the element-by-element rule, in order, only for a group
// in which some element passes the test; elements that fail it change nothing in the scalar rule
// either, so the outcome (ties and NaN included) is that of a plain left-to-right scan. A row is
// scanned piece by piece in ascending column order, which is again the plain scan.

// Calls step(c, k) for the reduced costs c = row[k] - v[k], k ascending over [begin, end), except
// in groups of four where none is below limit (read before each group): the scan's rule does
// nothing for those.
template <typename Values, typename Step>
void scan_reduced(const Values& row, const double* v, unsigned int begin, unsigned int end,
                  const double& limit, Step&& step) {
  unsigned int k = begin;
  for (; k + 4 <= end; k += 4) {
    const v2d c01 = sub2(row.pair(k), load2(v + k));
    const v2d c23 = sub2(row.pair(k + 2), load2(v + k + 2));
    const v2d m = splat2(limit);
    if (any_less(c01, m, c23, m)) {
      double c[4];
      store2(c, c01);
      store2(c + 2, c23);
      for (unsigned int l = 0; l < 4; l++) step(c[l], k + l);
    }
  }
  for (; k < end; k++) step(row.at(k) - v[k], k);
}

// Smallest of row[k] - v[k] over k in [begin, end), starting from `min`.
template <typename Values>
double min_reduced_piece(const Values& row, const double* v, unsigned int begin, unsigned int end,
                         double min) {
  scan_reduced(row, v, begin, end, min, [&](double c, unsigned int) {
    if (c < min) min = c;
  });
  return min;
}

// Lowers the column minima v (with their rows y) by row i over columns [begin, end); only a
// strictly lower value replaces.
template <typename Values>
void column_minima_piece(const Values& row, int i, unsigned int begin, unsigned int end, int* y,
                         double* v) {
  unsigned int j = begin;
  for (; j + 4 <= end; j += 4) {
    if (!any_less(row.pair(j), load2(v + j), row.pair(j + 2), load2(v + j + 2))) continue;
    for (unsigned int k = j; k < j + 4; k++) {
      if (row.at(k) < v[k]) {
        v[k] = row.at(k);
        y[k] = i;
      }
    }
  }
  for (; j < end; j++) {
    if (row.at(j) < v[j]) {
      v[j] = row.at(j);
      y[j] = i;
    }
  }
}

// Column reduction and reduction transfer. Returns the number of free rows. `unique` (n entries)
// is work space.
template <class Matrix>
int _ccrrt_dense(const Matrix& cost, int* free_rows, int* x, int* y, double* v, bool* unique) {
  const unsigned int n = cost.size();
  for (unsigned int k = 0; k < n; k++) {
    x[k] = -1;
    v[k] = kLarge;
    y[k] = 0;
  }
  // Column minima, rows in ascending order, so the lowest row wins ties. Where a row equals the
  // one before it, it cannot beat a minimum that row has already lowered to its own value.
  for (unsigned int i = 0; i < n; i++) {
    cost.runs(i, 0, cost.repeats_previous_row_from(i),
              [&](const auto& row, unsigned int b, unsigned int e) {
                column_minima_piece(row, static_cast<int>(i), b, e, y, v);
              });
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
  // Reduction transfer. A repeated value over the same columns (the real rows share their
  // padding) has the same smallest reduced cost in every row while no price there moves, so that
  // is kept: taking it as "if (p < min) min = p" gives what scanning the piece from min gives.
  struct {
    double value;
    unsigned int begin, end;  // end 0: nothing kept
    double min;
  } kept{0, 0, 0, 0};
  int n_free_rows = 0;
  for (unsigned int i = 0; i < n; i++) {
    if (x[i] < 0) {
      free_rows[n_free_rows++] = static_cast<int>(i);
    } else if (unique[i]) {
      const unsigned int j = static_cast<unsigned int>(x[i]);
      double min = kLarge;
      const auto piece = [&](const auto& row, unsigned int b, unsigned int e) {
        if constexpr (std::is_same_v<std::decay_t<decltype(row)>, Repeated>) {
          if (kept.begin != b || kept.end != e ||
              std::memcmp(&kept.value, &row.value, sizeof(double)) != 0) {
            kept = {row.value, b, e, min_reduced_piece(row, v, b, e, kLarge)};
          }
          if (kept.min < min) min = kept.min;
        } else {
          min = min_reduced_piece(row, v, b, e, min);
        }
      };
      cost.runs(i, 0, j, piece);
      cost.runs(i, j + 1, n, piece);
      v[j] -= min;
      if (kept.begin <= j && j < kept.end) kept.end = 0;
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

  template <typename Values>
  void scan(const Values& row, const double* v, unsigned int begin, unsigned int end) {
    // Only a value below u2 changes anything.
    scan_reduced(row, v, begin, end, u2,
                 [&](double c, unsigned int j) { step(c, static_cast<int>(j)); });
  }
};

template <class Matrix>
TwoMinima two_minima(const Matrix& cost, unsigned int i, const double* v) {
  TwoMinima t{0, cost.at(i, 0) - v[0], -1, kLarge};
  cost.runs(i, 1, cost.size(),
            [&](const auto& row, unsigned int b, unsigned int e) { t.scan(row, v, b, e); });
  return t;
}

// Augmenting row reduction. Returns the new number of free rows.
template <class Matrix>
int _carr_dense(const Matrix& cost, const unsigned int n_free_rows, int* free_rows, int* x, int* y,
                double* v) {
  const unsigned int n = cost.size();
  unsigned int current = 0;
  int new_free_rows = 0;
  unsigned int rr_cnt = 0;
  // Rows that are alike give the same two minima as long as no price moves. The padding rows are
  // alike and make up most of the free rows, so their scan is kept for the next one.
  unsigned int scanned_class = n;
  TwoMinima t{};
  while (current < n_free_rows) {
    rr_cnt++;
    const int free_i = free_rows[current++];
    const unsigned int row_class = cost.row_class(static_cast<unsigned int>(free_i));
    if (row_class != scanned_class) {
      t = two_minima(cost, static_cast<unsigned int>(free_i), v);
      scanned_class = row_class;
    }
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
        scanned_class = n;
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
template <class Matrix>
int _scan_dense(const Matrix& cost, unsigned int* plo, unsigned int* phi, double* d, int* cols,
                int* pred, const int* y, const double* v) {
  const unsigned int n = cost.size();
  unsigned int lo = *plo;
  unsigned int hi = *phi;
  while (lo != hi) {
    int j = cols[lo++];
    const int i = y[j];
    const double mind = d[j];
    const double h = cost.at(i, j) - v[j] - mind;
    for (unsigned int k = hi; k < n; k++) {
      j = cols[k];
      const double cred_ij = cost.at(i, j) - v[j] - h;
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

// Position of the first smallest entry of d, by the rule of _find_dense's running minimum:
// start from d[0] and move on a strictly smaller value only.
unsigned int first_minimum(const unsigned int n, const double* d) {
  unsigned int first = 0;
  double mind = d[0];
  unsigned int k = 1;
  for (; k + 4 <= n; k += 4) {
    const v2d m = splat2(mind);
    if (!any_less(load2(d + k), m, load2(d + k + 2), m)) continue;
    for (unsigned int j = k; j < k + 4; j++) {
      if (d[j] < mind) {
        mind = d[j];
        first = j;
      }
    }
  }
  for (; k < n; k++) {
    if (d[k] < mind) {
      mind = d[k];
      first = k;
    }
  }
  return first;
}

// What a path search that ended in its first collection leaves behind for the next one: d
// still holds the distances of a row of class row_class, whose smallest is first, and no price
// has moved since. A row of the same class then starts from the same d.
struct FirstCollection {
  unsigned int row_class;
  unsigned int first;
};

// Shortest augmenting path from free row start_i; returns the free column ending it. `cols` and
// `d` (n entries each) are scratch space; `last` describes d on entry and is updated.
template <class Matrix>
int find_path_dense(const Matrix& cost, const int start_i, int* y, double* v, int* pred, int* cols,
                    double* d, FirstCollection& last) {
  const unsigned int n = cost.size();
  const unsigned int row_class = cost.row_class(static_cast<unsigned int>(start_i));
  if (row_class != last.row_class) {
    cost.runs(static_cast<unsigned int>(start_i), 0, n,
              [&](const auto& row, unsigned int b, unsigned int e) {
                unsigned int k = b;
                for (; k + 2 <= e; k += 2) store2(d + k, sub2(row.pair(k), load2(v + k)));
                for (; k < e; k++) d[k] = row.at(k) - v[k];
              });
    last = {row_class, first_minimum(n, d)};
  }

  // The first collection lists the first column at the smallest distance, then every later
  // column at that same distance in ascending order (columns before it were passed over while
  // the running minimum was higher). When one of them is free, the last of those ends the path
  // at once: it is one step from start_i and no price changes. That is the common case (rows of
  // padding finding a free padding column), so it is settled here without building the list.
  const unsigned int first = last.first;
  for (unsigned int k = n; k-- > first;) {
    if ((k == first || d[k] == d[first]) && y[k] < 0) {
      pred[k] = start_i;
      return static_cast<int>(k);
    }
  }

  // The search goes on: it rewrites d and may move prices.
  last.row_class = n;
  unsigned int lo = 0, hi = 0;
  int final_j = -1;
  unsigned int n_ready = 0;
  for (unsigned int k = 0; k < n; k++) {
    cols[k] = static_cast<int>(k);
    pred[k] = start_i;
  }
  while (final_j == -1) {
    if (lo == hi) {
      n_ready = lo;
      hi = _find_dense(n, lo, d, cols);
      // The last free column in list order ends the path.
      for (unsigned int k = hi; k-- > lo;) {
        if (y[cols[k]] < 0) {
          final_j = cols[k];
          break;
        }
      }
    }
    if (final_j == -1) final_j = _scan_dense(cost, &lo, &hi, d, cols, pred, y, v);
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
template <class Matrix>
void _ca_dense(const Matrix& cost, const unsigned int n_free_rows, const int* free_rows, int* x,
               int* y, double* v, int* pred, int* cols, double* d) {
  FirstCollection last{cost.size(), 0};
  for (unsigned int r = 0; r < n_free_rows; r++) {
    const int free_row = free_rows[r];
    int j = find_path_dense(cost, free_row, y, v, pred, cols, d, last);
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

template <class Matrix>
int solve(const Matrix& cost, int* x, int* y) {
  const size_t n = cost.size();
  // All work arrays come from one block: prices v and distances d (doubles) first, then the
  // free-row list, pred and cols (ints), then the uniqueness flags. The block is kept per thread
  // and only grows: the tracker calls this several times a frame with similar sizes.
  const size_t int_bytes = 3 * sizeof(int) * n;
  const size_t tail_doubles = (int_bytes + n + sizeof(double) - 1) / sizeof(double);
  thread_local std::vector<double> work;
  try {
    if (work.size() < 2 * n + tail_doubles) work.resize(2 * n + tail_doubles);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  double* block = work.data();
  double* v = block;
  double* d = block + n;
  int* free_rows = reinterpret_cast<int*>(block + 2 * n);
  int* pred = free_rows + n;
  int* cols = pred + n;
  bool* unique = reinterpret_cast<bool*>(cols + n);

  int ret = _ccrrt_dense(cost, free_rows, x, y, v, unique);
  int i = 0;
  while (ret > 0 && i < 2) {
    ret = _carr_dense(cost, static_cast<unsigned int>(ret), free_rows, x, y, v);
    i++;
  }
  if (ret > 0) {
    _ca_dense(cost, static_cast<unsigned int>(ret), free_rows, x, y, v, pred, cols, d);
    ret = 0;
  }
  return ret;
}

}  // namespace

int lapjv_internal(const unsigned int n, double* cost[], int* x, int* y) {
  return solve(DenseMatrix(cost, n), x, y);
}

int lapjv_padded(const float* const* rows, unsigned int n_rows, unsigned int n_cols, float pad,
                 int* x, int* y) {
  return solve(PaddedMatrix(rows, n_rows, n_cols, pad), x, y);
}
