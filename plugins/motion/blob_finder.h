// BlobFinder: the 8-connected blobs of a binary mask, as bounding boxes and pixel counts.
//
// The mask is read as runs of set pixels, row by row; a run joins every run of the row above
// that it touches, diagonals included, in a union-find over the runs. Boxes and counts are
// then summed per set of runs, so no label picture is written and the mostly empty rows of a
// motion mask cost little more than reading them.
//
// One finder per detector; it keeps its run buffer between calls, so one thread at a time.
#ifndef TRELVO_PLUGINS_MOTION_BLOB_FINDER_H
#define TRELVO_PLUGINS_MOTION_BLOB_FINDER_H

#include <opencv2/core.hpp>
#include <vector>

namespace qzmotion {

struct Blob {
  int x1, y1, x2, y2;  // inclusive bounds, mask pixels
  int pixels;          // set pixels in the blob
};

class BlobFinder {
 public:
  // Replaces *blobs with the blobs of `mask` (CV_8UC1, any non-zero byte is set), in the raster
  // order of their first pixel (topmost row, then leftmost column).
  void find(const cv::Mat& mask, std::vector<Blob>* blobs);

 private:
  struct Run {
    int x1, x2;  // inclusive columns
    int y;
    int parent;  // union-find link; a set's root is its first run in raster order
  };

  int root(int i);
  void unite(int a, int b);

  std::vector<Run> runs_;
  std::vector<int> blob_of_;  // per root run: index of its blob
};

}  // namespace qzmotion

#endif  // TRELVO_PLUGINS_MOTION_BLOB_FINDER_H
