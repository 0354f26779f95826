#include "blob_finder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qzmotion {

namespace {

// Whether any of the eight bytes of `w` is zero.
inline bool has_zero_byte(uint64_t w) {
  return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

}  // namespace

int BlobFinder::root(int i) {
  while (runs_[i].parent != i) {
    runs_[i].parent = runs_[runs_[i].parent].parent;  // path halving
    i = runs_[i].parent;
  }
  return i;
}

// The smaller index wins, so a set's root stays its first run and blobs come out in the raster
// order of their first pixel whatever order the runs were joined in.
void BlobFinder::unite(int a, int b) {
  a = root(a);
  b = root(b);
  if (a < b)
    runs_[b].parent = a;
  else if (b < a)
    runs_[a].parent = b;
}

void BlobFinder::find(const cv::Mat& mask, std::vector<Blob>* blobs) {
  CV_Assert(mask.type() == CV_8UC1);
  blobs->clear();
  runs_.clear();
  const int width = mask.cols;
  int above_begin = 0, above_end = 0;  // runs of the row above
  for (int y = 0; y < mask.rows; ++y) {
    const uint8_t* row = mask.ptr<uint8_t>(y);
    const int row_begin = static_cast<int>(runs_.size());
    int x = 0;
    while (x < width) {
      // Empty background eight pixels at a time, then a run of set pixels likewise.
      uint64_t word;
      while (x + 8 <= width && (std::memcpy(&word, row + x, 8), word == 0)) x += 8;
      while (x < width && row[x] == 0) ++x;
      if (x == width) break;
      const int start = x;
      while (x + 8 <= width && (std::memcpy(&word, row + x, 8), !has_zero_byte(word))) x += 8;
      while (x < width && row[x] != 0) ++x;
      const int self = static_cast<int>(runs_.size());
      runs_.push_back(Run{start, x - 1, y, self});
    }
    // A run touches a run above that reaches from one column left of it to one column right.
    int p = above_begin;
    for (int i = row_begin; i < static_cast<int>(runs_.size()); ++i) {
      const Run r = runs_[i];
      while (p < above_end && runs_[p].x2 < r.x1 - 1) ++p;
      for (int q = p; q < above_end && runs_[q].x1 <= r.x2 + 1; ++q) unite(q, i);
    }
    above_begin = row_begin;
    above_end = static_cast<int>(runs_.size());
  }

  // Roots precede their runs, so each blob is created at its first run.
  blob_of_.resize(runs_.size());
  for (int i = 0; i < static_cast<int>(runs_.size()); ++i) {
    const Run& r = runs_[i];
    const int top = root(i);
    const int length = r.x2 - r.x1 + 1;
    if (top == i) {
      blob_of_[i] = static_cast<int>(blobs->size());
      blobs->push_back(Blob{r.x1, r.y, r.x2, r.y, length});
      continue;
    }
    Blob& b = (*blobs)[blob_of_[top]];
    b.x1 = std::min(b.x1, r.x1);
    b.x2 = std::max(b.x2, r.x2);
    b.y2 = r.y;  // runs come row by row
    b.pixels += length;
  }
}

}  // namespace qzmotion
