#include "kalmanFilter.h"

#include <cstring>
#include <vector>

namespace byte_kalman {

namespace {

using MotionMatrix = Eigen::Matrix<float, 8, 8, Eigen::RowMajor>;
using ObservationMatrix = Eigen::Matrix<float, 4, 8, Eigen::RowMajor>;

// Constant velocity with a time step of one frame: identity plus 1 at (i, i + 4).
const MotionMatrix& constant_velocity_motion() {
  static const MotionMatrix m = [] {
    MotionMatrix r = MotionMatrix::Identity();
    for (int i = 0; i < 4; i++) r(i, 4 + i) = 1.0f;
    return r;
  }();
  return m;
}

// Identity in the first four columns: the measurement is the xyah part of the state.
const ObservationMatrix& xyah_observation() {
  static const ObservationMatrix m = ObservationMatrix::Identity();
  return m;
}

}  // namespace

KalmanFilter::KalmanFilter() {
  motion = constant_velocity_motion();
  observation = xyah_observation();
  position_weight = 0.05f;
  velocity_weight = 0.00625f;
}

// With the constructor's matrices every product below has at most two nonzero terms per entry,
// each multiplied by exactly 1, and the other terms are exact zeros. Adding those block sums
// directly therefore gives the same floats as the full products, at a fraction of the work (this
// runs for every track on every frame). A filter whose matrices were changed takes the general
// products.
// The test compares bits (a whole-matrix float comparison costs more than the shortcut saves).
bool KalmanFilter::standard_model() const {
  return std::memcmp(motion.data(), constant_velocity_motion().data(), sizeof(MotionMatrix)) == 0 &&
         std::memcmp(observation.data(), xyah_observation().data(), sizeof(ObservationMatrix)) == 0;
}

KAL_DATA KalmanFilter::initiate(const DETECTBOX& measurement) {
  KAL_MEAN mean;
  mean.leftCols(4) = measurement;
  mean.rightCols(4).setZero();

  const float h = measurement(3);
  KAL_MEAN std;
  std(0) = (position_weight + position_weight) * h;
  std(1) = (position_weight + position_weight) * h;
  std(2) = 1e-2f;
  std(3) = (position_weight + position_weight) * h;
  std(4) = (velocity_weight * 10) * h;
  std(5) = (velocity_weight * 10) * h;
  std(6) = 1e-5f;
  std(7) = (velocity_weight * 10) * h;

  const KAL_MEAN variance = std.array().square();
  const KAL_COVA covariance = variance.asDiagonal();
  return std::make_pair(mean, covariance);
}

void KalmanFilter::predict(KAL_MEAN& mean, KAL_COVA& covariance) {
  const float h = mean(3);
  KAL_MEAN std;
  std << position_weight * h, position_weight * h, 1e-2f, position_weight * h, velocity_weight * h,
      velocity_weight * h, 1e-5f, velocity_weight * h;
  const KAL_MEAN variance = std.array().square();

  if (standard_model()) {
    // motion * mean: position += velocity.
    mean.leftCols<4>() += mean.rightCols<4>();
    // motion * cov adds the velocity rows to the position rows; (...) * motion^T then adds the
    // velocity columns to the position columns.
    covariance.topRows<4>() += covariance.bottomRows<4>();
    covariance.leftCols<4>() += covariance.rightCols<4>();
  } else {
    const KAL_MEAN predicted = motion.lazyProduct(mean.transpose()).transpose();
    mean = predicted;
    // lazyProduct keeps these tiny fixed-size products on Eigen's unrolled coefficient path
    // instead of its blocked large-matrix kernel, which costs far more at 8x8.
    const KAL_COVA motion_times_cov = motion.lazyProduct(covariance);
    covariance = motion_times_cov.lazyProduct(motion.transpose());
  }
  // Adding the diagonal noise matrix Q changes nothing off the diagonal.
  covariance.diagonal() += variance.transpose();
}

KAL_HDATA KalmanFilter::project(const KAL_MEAN& mean, const KAL_COVA& covariance) {
  const float h = mean(3);
  DETECTBOX std;
  std << position_weight * h, position_weight * h, 1e-1f, position_weight * h;
  KAL_HMEAN projected_mean;
  KAL_HCOVA projected_cov;
  if (standard_model()) {
    projected_mean = mean.leftCols<4>();
    projected_cov = covariance.topLeftCorner<4, 4>();
  } else {
    projected_mean = observation.lazyProduct(mean.transpose()).transpose();
    const Eigen::Matrix<float, 4, 8, Eigen::RowMajor> observed_cov =
        observation.lazyProduct(covariance);
    projected_cov = observed_cov.lazyProduct(observation.transpose());
  }
  const DETECTBOX variance = std.array().square();
  projected_cov.diagonal() += variance.transpose();
  return std::make_pair(projected_mean, projected_cov);
}

KAL_DATA KalmanFilter::update(const KAL_MEAN& mean, const KAL_COVA& covariance,
                              const DETECTBOX& measurement) {
  const KAL_HDATA projected = project(mean, covariance);
  const KAL_HMEAN& projected_mean = projected.first;
  const KAL_HCOVA& projected_cov = projected.second;

  // cov * observation^T is the first four columns of cov with the standard observation.
  const Eigen::Matrix<float, 4, 8, Eigen::RowMajor> B =
      standard_model()
          ? Eigen::Matrix<float, 4, 8, Eigen::RowMajor>(covariance.leftCols<4>().transpose())
          : Eigen::Matrix<float, 4, 8, Eigen::RowMajor>(
                covariance.lazyProduct(observation.transpose()).transpose());
  // S X = B through the Cholesky factor S = L L^T: forward substitution for L Y = B, then back
  // substitution for L^T X = Y, on whole rows of B (all eight right-hand sides at once).
  const Eigen::LLT<KAL_HCOVA> llt(projected_cov);
  const KAL_HCOVA& L = llt.matrixLLT();  // lower triangle holds L
  using Row = Eigen::Matrix<float, 1, 8, Eigen::RowMajor>;
  const Row y0 = B.row(0) / L(0, 0);
  const Row y1 = (B.row(1) - L(1, 0) * y0) / L(1, 1);
  const Row y2 = (B.row(2) - L(2, 0) * y0 - L(2, 1) * y1) / L(2, 2);
  const Row y3 = (B.row(3) - L(3, 0) * y0 - L(3, 1) * y1 - L(3, 2) * y2) / L(3, 3);
  const Row x3 = y3 / L(3, 3);
  const Row x2 = (y2 - L(3, 2) * x3) / L(2, 2);
  const Row x1 = (y1 - L(2, 1) * x2 - L(3, 1) * x3) / L(1, 1);
  const Row x0 = (y0 - L(1, 0) * x1 - L(2, 0) * x2 - L(3, 0) * x3) / L(0, 0);
  KAL_GAIN kalman_gain;
  kalman_gain.col(0) = x0.transpose();
  kalman_gain.col(1) = x1.transpose();
  kalman_gain.col(2) = x2.transpose();
  kalman_gain.col(3) = x3.transpose();
  const KAL_HMEAN innovation = measurement - projected_mean;
  const KAL_MEAN correction = innovation.lazyProduct(kalman_gain.transpose());
  const KAL_MEAN new_mean = (mean.array() + correction.array()).matrix();
  const KAL_GAIN gain_times_cov = kalman_gain.lazyProduct(projected_cov);
  const KAL_COVA new_covariance = covariance - gain_times_cov.lazyProduct(kalman_gain.transpose());
  return std::make_pair(new_mean, new_covariance);
}

GATING_DISTANCES KalmanFilter::gating_distance(const KAL_MEAN& mean, const KAL_COVA& covariance,
                                               const std::vector<DETECTBOX>& measurements,
                                               bool position_only) {
  const KAL_HDATA projected = project(mean, covariance);
  const int rows = static_cast<int>(measurements.size());
  const int dims = position_only ? 2 : 4;
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> d(rows, dims);
  for (int k = 0; k < rows; k++) {
    d.row(k) = (measurements[k] - projected.first).leftCols(dims);
  }
  const Eigen::MatrixXf s = projected.second.topLeftCorner(dims, dims);
  const Eigen::MatrixXf factor = s.llt().matrixL();
  // Z solves Z * L = D, i.e. L^T * Z^T = D^T.
  const Eigen::MatrixXf z =
      factor.triangularView<Eigen::Lower>().solve<Eigen::OnTheRight>(Eigen::MatrixXf(d));
  const Eigen::MatrixXf zt = z.transpose();
  return (zt.array() * zt.array()).matrix().colwise().sum();
}

}  // namespace byte_kalman
