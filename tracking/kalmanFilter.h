// Constant-velocity Kalman filter over the box state (centre x, centre y, aspect ratio, height and
// their velocities) used by the tracks of the association core. Single precision, fixed-size
// Eigen matrices, no heap use. Not thread-safe; every track owns its own copy and is used by one
// thread at a time (the tracker's caller).
#pragma once

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <utility>
#include <vector>

namespace byte_kalman {

// A measurement in xyah form: centre x, centre y, aspect ratio (width / height), height.
using DETECTBOX = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
// Several measurements, one per row (gating only).
using DETECTBOXSS = Eigen::Matrix<float, Eigen::Dynamic, 4, Eigen::RowMajor>;
// State mean: xyah followed by the four velocities in the same order.
using KAL_MEAN = Eigen::Matrix<float, 1, 8, Eigen::RowMajor>;
using KAL_COVA = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
// The state projected into measurement space.
using KAL_HMEAN = Eigen::Matrix<float, 1, 4, Eigen::RowMajor>;
using KAL_HCOVA = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;
using KAL_DATA = std::pair<KAL_MEAN, KAL_COVA>;
using KAL_HDATA = std::pair<KAL_HMEAN, KAL_HCOVA>;
using KAL_GAIN = Eigen::Matrix<float, 8, 4, Eigen::RowMajor>;
using GATING_DISTANCES = Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>;

class KalmanFilter {
 public:
  KalmanFilter();

  // Starts a track from one measurement: zero velocities, deviations scaled by its height.
  KAL_DATA initiate(const DETECTBOX& measurement);
  // Advances mean and covariance by one frame in place.
  void predict(KAL_MEAN& mean, KAL_COVA& covariance);
  // Projects the state into measurement space, adding the measurement noise.
  KAL_HDATA project(const KAL_MEAN& mean, const KAL_COVA& covariance);
  // Corrects the state with a measurement.
  KAL_DATA update(const KAL_MEAN& mean, const KAL_COVA& covariance, const DETECTBOX& measurement);
  // Squared Mahalanobis distance of every measurement row to the projected state. With
  // position_only only centre x and y are compared. The tracker itself never gates.
  GATING_DISTANCES gating_distance(const KAL_MEAN& mean, const KAL_COVA& covariance,
                                   const std::vector<DETECTBOX>& measurements,
                                   bool position_only = false);

  Eigen::Matrix<float, 8, 8, Eigen::RowMajor> motion;       // state transition, time step 1
  Eigen::Matrix<float, 4, 8, Eigen::RowMajor> observation;  // picks xyah out of the state
  float position_weight;  // position deviation per pixel of height
  float velocity_weight;  // velocity deviation per pixel of height

 private:
  // True while motion and observation still hold the constructor's matrices, whose products
  // reduce to sums of blocks.
  bool standard_model() const;
};

}  // namespace byte_kalman
