// Association helpers of BYTETracker: list set operations, IoU cost matrices and the
// rectangular assignment wrapper around lapjv_internal. Stateless apart from per-thread scratch
// buffers, so different threads may call them at once.
#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "BYTETracker.h"
#include "lapjv.h"

namespace {

// Small set of track identities kept as a sorted vector; the lists it serves hold tens of tracks.
class IdSet {
 public:
  explicit IdSet(size_t capacity) { ids_.reserve(capacity); }
  // Adds id; false when it was already there.
  bool insert(int id) {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }
  bool contains(int id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }

 private:
  std::vector<int> ids_;
};

}  // namespace

std::vector<STrack*> BYTETracker::joint_stracks(std::vector<STrack*>& tlista,
                                                std::vector<STrack>& tlistb) {
  IdSet exists(tlista.size() + tlistb.size());
  std::vector<STrack*> res;
  res.reserve(tlista.size() + tlistb.size());
  for (STrack* track : tlista) {
    exists.insert(track->track_id);
    res.push_back(track);
  }
  for (STrack& track : tlistb) {
    if (exists.insert(track.track_id)) res.push_back(&track);
  }
  return res;
}

std::vector<STrack> BYTETracker::joint_stracks(std::vector<STrack>& tlista,
                                               std::vector<STrack>& tlistb) {
  std::vector<STrack> res;
  join_into(tlista, tlistb, res);
  return res;
}

void BYTETracker::join_into(std::vector<STrack>& tlista, std::vector<STrack>& tlistb,
                            std::vector<STrack>& out) {
  IdSet exists(tlista.size() + tlistb.size());
  out.clear();
  out.reserve(tlista.size() + tlistb.size());
  for (STrack& track : tlista) {
    exists.insert(track.track_id);
    out.push_back(track);
  }
  for (STrack& track : tlistb) {
    if (exists.insert(track.track_id)) out.push_back(track);
  }
}

std::vector<STrack> BYTETracker::sub_stracks(std::vector<STrack>& tlista,
                                             std::vector<STrack>& tlistb) {
  std::vector<STrack> res;
  subtract_into(tlista, tlistb, res);
  return res;
}

void BYTETracker::subtract_into(std::vector<STrack>& tlista, std::vector<STrack>& tlistb,
                                std::vector<STrack>& out) {
  // Identity -> position in tlista, ascending identity, the first of a repeated identity kept
  // (a stable sort leaves equal identities in list order).
  std::vector<std::pair<int, size_t>> order;
  order.reserve(tlista.size());
  for (size_t i = 0; i < tlista.size(); i++) order.emplace_back(tlista[i].track_id, i);
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<int, size_t>& x, const std::pair<int, size_t>& y) {
                     return x.first < y.first;
                   });
  IdSet removed(tlistb.size());
  for (const STrack& track : tlistb) removed.insert(track.track_id);

  out.clear();
  out.reserve(order.size());
  for (size_t k = 0; k < order.size(); k++) {
    if (k > 0 && order[k].first == order[k - 1].first) continue;
    if (removed.contains(order[k].first)) continue;
    out.push_back(tlista[order[k].second]);
  }
}

void BYTETracker::remove_duplicate_stracks(std::vector<STrack>& resa, std::vector<STrack>& resb,
                                           std::vector<STrack>& stracksa,
                                           std::vector<STrack>& stracksb) {
  const std::vector<std::vector<float>> pdist = iou_distance(stracksa, stracksb);

  // Of two near-identical tracks the one followed for longer survives; on a tie the one in
  // stracksb (the lost list) does.
  std::vector<char> dupa(stracksa.size(), 0), dupb(stracksb.size(), 0);
  for (size_t p = 0; p < pdist.size(); p++) {
    for (size_t q = 0; q < pdist[p].size(); q++) {
      if (!(pdist[p][q] < 0.15)) continue;
      const int timep = stracksa[p].last_frame - stracksa[p].first_frame;
      const int timeq = stracksb[q].last_frame - stracksb[q].first_frame;
      if (timep > timeq) {
        dupb[q] = 1;
      } else {
        dupa[p] = 1;
      }
    }
  }

  resa.reserve(resa.size() + stracksa.size());
  for (size_t i = 0; i < stracksa.size(); i++) {
    if (!dupa[i]) resa.push_back(stracksa[i]);
  }
  resb.reserve(resb.size() + stracksb.size());
  for (size_t i = 0; i < stracksb.size(); i++) {
    if (!dupb[i]) resb.push_back(stracksb[i]);
  }
}

void BYTETracker::linear_assignment(std::vector<std::vector<float>>& cost_matrix,
                                    int cost_matrix_size, int cost_matrix_size_size, float thresh,
                                    std::vector<std::vector<int>>& matches,
                                    std::vector<int>& unmatched_a, std::vector<int>& unmatched_b) {
  if (cost_matrix.size() == 0) {
    for (int i = 0; i < cost_matrix_size; i++) unmatched_a.push_back(i);
    for (int i = 0; i < cost_matrix_size_size; i++) unmatched_b.push_back(i);
    return;
  }

  // Per-thread result buffers: this runs up to three times per class and frame.
  thread_local std::vector<int> rowsol;
  thread_local std::vector<int> colsol;
  lapjv(cost_matrix, rowsol, colsol, true, thresh);
  matches.reserve(matches.size() + rowsol.size());
  for (size_t i = 0; i < rowsol.size(); i++) {
    if (rowsol[i] >= 0) {
      matches.push_back({static_cast<int>(i), rowsol[i]});
    } else {
      unmatched_a.push_back(static_cast<int>(i));
    }
  }
  for (size_t i = 0; i < colsol.size(); i++) {
    if (colsol[i] < 0) unmatched_b.push_back(static_cast<int>(i));
  }
}

std::vector<std::vector<float>> BYTETracker::ious(std::vector<TrackBox>& atlbrs,
                                                  std::vector<TrackBox>& btlbrs) {
  std::vector<std::vector<float>> ious;
  if (atlbrs.size() * btlbrs.size() == 0) return ious;

  // Boxes are measured in inclusive pixels, hence the + 1 on every side length. The b boxes are
  // laid out coordinate by coordinate and every pair is computed without branches (the quotient
  // is simply not used for pairs that do not overlap), so that the inner loop vectorises.
  const size_t nb = btlbrs.size();
  std::vector<float> columns(5 * nb);
  float* b_left = columns.data();
  float* b_top = b_left + nb;
  float* b_right = b_top + nb;
  float* b_bottom = b_right + nb;
  float* b_area = b_bottom + nb;
  for (size_t k = 0; k < nb; k++) {
    const TrackBox& b = btlbrs[k];
    b_left[k] = b[0];
    b_top[k] = b[1];
    b_right[k] = b[2];
    b_bottom[k] = b[3];
    b_area[k] = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
  }
  ious.resize(atlbrs.size());
  for (size_t n = 0; n < atlbrs.size(); n++) {
    const TrackBox& a = atlbrs[n];
    const float a_area = (a[2] - a[0] + 1) * (a[3] - a[1] + 1);
    std::vector<float>& row = ious[n];
    row.resize(nb);
    float* out = row.data();
    for (size_t k = 0; k < nb; k++) {
      // std::min(a, b) and std::max(a, b), spelled out so the compiler sees plain selects.
      const float right = b_right[k] < a[2] ? b_right[k] : a[2];
      const float left = a[0] < b_left[k] ? b_left[k] : a[0];
      const float bottom = b_bottom[k] < a[3] ? b_bottom[k] : a[3];
      const float top = a[1] < b_top[k] ? b_top[k] : a[1];
      const float iw = right - left + 1;
      const float ih = bottom - top + 1;
      const float iou = iw * ih / (a_area + b_area[k] - iw * ih);
      out[k] = ((iw > 0) & (ih > 0)) ? iou : 0.0f;
    }
  }
  return ious;
}

namespace {

// 1 - IoU of the tlbr boxes, rows a, columns b; empty when either side is.
std::vector<std::vector<float>> distances(std::vector<TrackBox>& atlbrs,
                                          std::vector<TrackBox>& btlbrs) {
  std::vector<std::vector<float>> cost_matrix = BYTETracker::ious(atlbrs, btlbrs);
  for (std::vector<float>& row : cost_matrix) {
    for (float& value : row) value = 1 - value;
  }
  return cost_matrix;
}

}  // namespace

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack*>& atracks,
                                                          std::vector<STrack>& btracks,
                                                          int& dist_size, int& dist_size_size) {
  dist_size = static_cast<int>(atracks.size());
  dist_size_size = static_cast<int>(btracks.size());
  if (atracks.empty() || btracks.empty()) return {};
  std::vector<TrackBox> atlbrs, btlbrs;
  atlbrs.reserve(atracks.size());
  btlbrs.reserve(btracks.size());
  for (STrack* track : atracks) atlbrs.push_back(track->tlbr);
  for (STrack& track : btracks) btlbrs.push_back(track.tlbr);
  return distances(atlbrs, btlbrs);
}

std::vector<std::vector<float>> BYTETracker::iou_distance(std::vector<STrack>& atracks,
                                                          std::vector<STrack>& btracks) {
  std::vector<TrackBox> atlbrs, btlbrs;
  atlbrs.reserve(atracks.size());
  btlbrs.reserve(btracks.size());
  for (STrack& track : atracks) atlbrs.push_back(track.tlbr);
  for (STrack& track : btracks) btlbrs.push_back(track.tlbr);
  return distances(atlbrs, btlbrs);
}

double BYTETracker::lapjv(const std::vector<std::vector<float>>& cost, std::vector<int>& rowsol,
                          std::vector<int>& colsol, bool extend_cost, float cost_limit,
                          bool return_cost) {
  // Any cap at or above 2^63 means "no cap".
  constexpr float kNoLimit = 9223372036854775807.0f;

  const int n_rows = static_cast<int>(cost.size());
  const int n_cols = static_cast<int>(cost[0].size());
  rowsol.resize(n_rows);
  colsol.resize(n_cols);

  int n = 0;
  if (n_rows == n_cols) {
    n = n_rows;
  } else if (!extend_cost) {
    std::cout << "set extend_cost=True" << std::endl;
    std::fill(rowsol.begin(), rowsol.end(), -1);
    std::fill(colsol.begin(), colsol.end(), -1);
    return 0.0;
  }

  const bool extended = extend_cost || cost_limit < kNoLimit;
  float fill = 0;
  if (extended) {
    // Dummy rows and columns let a real row or column stay unassigned at cost_limit / 2, so no
    // real pair dearer than cost_limit is ever chosen; dummies pair with each other for free.
    n = n_rows + n_cols;
    if (cost_limit < kNoLimit) {
      fill = cost_limit / 2.0f;
    } else {
      float cost_max = -1;
      for (int i = 0; i < n_rows; i++) {
        for (int j = 0; j < n_cols; j++) cost_max = std::max(cost_max, cost[i][j]);
      }
      fill = cost_max + 1;
    }
  }

  // Per-thread scratch: this runs up to three times per class and frame.
  thread_local std::vector<int> x_c;
  thread_local std::vector<int> y_c;
  x_c.resize(n);
  y_c.resize(n);
  int ret;
  if (extended) {
    // The solver computes the padding on the fly instead of having it written out: the padded
    // matrix is four times the caller's and would be rebuilt on every call.
    thread_local std::vector<const float*> row_ptr;
    row_ptr.resize(n_rows);
    for (int i = 0; i < n_rows; i++) row_ptr[i] = cost[i].data();
    ret = lapjv_padded(row_ptr.data(), n_rows, n_cols, fill, x_c.data(), y_c.data());
  } else {
    thread_local std::vector<double> storage;
    thread_local std::vector<double*> cost_ptr;
    storage.resize(static_cast<size_t>(n) * n);
    cost_ptr.resize(n);
    for (int i = 0; i < n; i++) {
      cost_ptr[i] = storage.data() + static_cast<size_t>(i) * n;
      for (int j = 0; j < n; j++) cost_ptr[i][j] = cost[i][j];
    }
    ret = lapjv_internal(n, cost_ptr.data(), x_c.data(), y_c.data());
  }
  if (ret != 0) {
    std::cout << "Calculate Wrong!" << std::endl;
    std::fill(rowsol.begin(), rowsol.end(), -1);
    std::fill(colsol.begin(), colsol.end(), -1);
    return 0.0;
  }

  if (n != n_rows) {
    for (int i = 0; i < n; i++) {
      if (x_c[i] >= n_cols) x_c[i] = -1;
      if (y_c[i] >= n_rows) y_c[i] = -1;
    }
  }
  for (int i = 0; i < n_rows; i++) rowsol[i] = x_c[i];
  for (int i = 0; i < n_cols; i++) colsol[i] = y_c[i];
  // Every entry is a float, so summing the caller's values equals summing the solver's doubles.
  double opt = 0.0;
  if (return_cost) {
    for (int i = 0; i < n_rows; i++) {
      if (rowsol[i] != -1) opt += cost[i][rowsol[i]];
    }
  }
  return opt;
}
