/*
 * Checks the Kalman filter against hand-computed values and against the plain matrix formulas.
 * Most tests start from a box of height 60, because the noise deviations scale with the fourth
 * measurement component and 60 gives round numbers. State flows as in tracking: initiate builds a
 * mean and covariance, predict advances both in place, and update returns a corrected pair. Each
 * test constructs its own filter, so changing a model matrix in one cannot affect another.
 */
#include "kalmanFilter.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

using byte_kalman::DETECTBOX;
using byte_kalman::KalmanFilter;

TEST(KalmanFilter, ModelMatrices) {
  const KalmanFilter kf;
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) {
      // Identity plus a coupling of each of the first four components to the one four places
      // later, so one step adds velocity to position.
      const float expected = (i == j || (i < 4 && j == i + 4)) ? 1.0f : 0.0f;
      EXPECT_EQ(kf.motion(i, j), expected) << i << "," << j;
    }
  }
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) EXPECT_EQ(kf.observation(i, j), i == j ? 1.0f : 0.0f);
  }
  EXPECT_EQ(kf.position_weight, 0.05f);
  EXPECT_EQ(kf.velocity_weight, 0.00625f);
}

TEST(KalmanFilter, InitiateScalesDeviationsWithHeight) {
  KalmanFilter kf;
  DETECTBOX m;
  m << 25, 50, 0.5f, 60;
  const auto [mean, cov] = kf.initiate(m);
  const float mean_expected[8] = {25, 50, 0.5f, 60, 0, 0, 0, 0};
  // With height 60, positions get 2 * 0.05 * 60 = 6 and velocities 10 * 0.00625 * 60 = 3.75. The
  // third component and its velocity use constants that don't depend on height.
  const float std_expected[8] = {6, 6, 0.01f, 6, 3.75f, 3.75f, 1e-5f, 3.75f};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(mean(i), mean_expected[i]);
    for (int j = 0; j < 8; j++) {
      if (i == j) {
        EXPECT_FLOAT_EQ(cov(i, j), std_expected[i] * std_expected[i]) << i;
      } else {
        EXPECT_EQ(cov(i, j), 0.0f);
      }
    }
  }
}

TEST(KalmanFilter, PredictMovesByVelocityAndGrowsUncertainty) {
  KalmanFilter kf;
  DETECTBOX m;
  m << 25, 50, 0.5f, 60;
  auto [mean, cov] = kf.initiate(m);
  mean(4) = 2;  // moving right two pixels per frame
  kf.predict(mean, cov);
  EXPECT_FLOAT_EQ(mean(0), 27);
  EXPECT_FLOAT_EQ(mean(1), 50);
  EXPECT_FLOAT_EQ(mean(4), 2);
  // 36 (position) + 14.0625 (velocity) + 9 (process noise, (0.05 * 60)^2).
  EXPECT_FLOAT_EQ(cov(0, 0), 59.0625f);
  // Initially uncorrelated, position and velocity become coupled by the prediction: the cross term
  // is the velocity variance, 3.75^2.
  EXPECT_FLOAT_EQ(cov(0, 4), 14.0625f);
  EXPECT_FLOAT_EQ(cov(4, 0), 14.0625f);
  // 14.0625 + (0.00625 * 60)^2.
  EXPECT_FLOAT_EQ(cov(4, 4), 14.203125f);
}

TEST(KalmanFilter, UpdateWeighsMeasurementByUncertainty) {
  KalmanFilter kf;
  DETECTBOX m;
  m << 25, 50, 0.5f, 60;
  const auto [mean, cov] = kf.initiate(m);
  DETECTBOX z = m;
  z(0) += 10;
  const auto [updated_mean, updated_cov] = kf.update(mean, cov, z);
  // Gain 36 / (36 + 9) on centre x; nothing else moves and velocities stay 0 (no correlation).
  EXPECT_FLOAT_EQ(updated_mean(0), 33);
  EXPECT_FLOAT_EQ(updated_mean(1), 50);
  EXPECT_FLOAT_EQ(updated_mean(3), 60);
  EXPECT_FLOAT_EQ(updated_mean(4), 0);
  // The gain of 0.8 leaves a fifth of the prior variance: 0.2 * 36 = 7.2.
  EXPECT_NEAR(updated_cov(0, 0), 36 * 9 / 45.0f, 1e-4f);
}

// predict and update take shortcuts for the standard matrices; they must give the very floats of
// the plain matrix formulas.
TEST(KalmanFilter, MatchesMatrixFormulasExactly) {
  using byte_kalman::KAL_COVA;
  using byte_kalman::KAL_MEAN;
  KalmanFilter kf;
  DETECTBOX m;
  m << 310.25f, 180.5f, 0.43f, 96.75f;
  auto [mean, cov] = kf.initiate(m);
  // Non-zero velocities make the coupling terms of the motion matrix contribute to the predicted
  // mean.
  mean.rightCols<4>() << 1.5f, -0.75f, 0.001f, 0.3f;
  // Each round feeds its updated state into the next, so later rounds start from a covariance with
  // off-diagonal terms, which initiate alone doesn't produce.
  for (int step = 0; step < 6; step++) {
    // Reference prediction.
    const float h = mean(3);
    KAL_MEAN sd;
    sd << 0.05f * h, 0.05f * h, 1e-2f, 0.05f * h, 0.00625f * h, 0.00625f * h, 1e-5f, 0.00625f * h;
    KAL_COVA q = KAL_COVA::Zero();
    q.diagonal() = sd.array().square().transpose();
    // The expected values must be computed before predict, which overwrites mean and cov.
    // lazyProduct evaluates coefficient by coefficient, which matters because the comparison is
    // exact and a different summation order could round differently.
    const KAL_MEAN want_mean = kf.motion.lazyProduct(mean.transpose()).transpose();
    const KAL_COVA fp = kf.motion.lazyProduct(cov);
    const KAL_COVA want_cov = fp.lazyProduct(kf.motion.transpose()) + q;
    kf.predict(mean, cov);
    ASSERT_TRUE((mean.array() == want_mean.array()).all()) << "step " << step;
    ASSERT_TRUE((cov.array() == want_cov.array()).all()) << "step " << step;

    // Reference projection and gain inputs.
    const auto [pm, pc] = kf.project(mean, cov);
    Eigen::Matrix<float, 4, 4, Eigen::RowMajor> r =
        Eigen::Matrix<float, 4, 4, Eigen::RowMajor>::Zero();
    // Measurement noise takes its height from the predicted mean, not from the one used for the
    // process noise above.
    r.diagonal() << 0.05f * mean(3), 0.05f * mean(3), 0.1f, 0.05f * mean(3);
    r.diagonal() = r.diagonal().array().square();
    const Eigen::Matrix<float, 4, 8, Eigen::RowMajor> hp = kf.observation.lazyProduct(cov);
    const Eigen::Matrix<float, 4, 4, Eigen::RowMajor> want_pc =
        hp.lazyProduct(kf.observation.transpose()) + r;
    ASSERT_TRUE((pc.array() == want_pc.array()).all()) << "step " << step;
    ASSERT_TRUE(
        (pm.array() == kf.observation.lazyProduct(mean.transpose()).transpose().array()).all());

    DETECTBOX z;
    z << 312 + step, 179 - step, 0.44f, 97 + step;
    std::tie(mean, cov) = kf.update(mean, cov, z);
    ASSERT_TRUE(mean.allFinite() && cov.allFinite());
  }
}

TEST(KalmanFilter, ChangedModelIsHonoured) {
  KalmanFilter kf;
  for (int i = 0; i < 4; i++) kf.motion(i, 4 + i) = 2.0f;  // two frames per step
  DETECTBOX m;
  m << 25, 50, 0.5f, 60;
  auto [mean, cov] = kf.initiate(m);
  mean(4) = 3;
  kf.predict(mean, cov);
  EXPECT_FLOAT_EQ(mean(0), 31);
  // Doubling the coupling quadruples the velocity variance's share: 36 + 56.25 + 9 = 101.25. A
  // shortcut that assumed a coupling of 1 would give 59.0625.
  EXPECT_FLOAT_EQ(cov(0, 0), 36 + 4 * 14.0625f + 9);
}

TEST(KalmanFilter, GatingDistanceIsSquaredMahalanobis) {
  KalmanFilter kf;
  DETECTBOX m;
  m << 25, 50, 0.5f, 60;
  const auto [mean, cov] = kf.initiate(m);
  DETECTBOX shifted = m;
  shifted(0) += 3;
  const std::vector<DETECTBOX> measurements = {m, shifted};
  const auto d = kf.gating_distance(mean, cov, measurements);
  ASSERT_EQ(d.cols(), 2);
  EXPECT_NEAR(d(0), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(d(1), 9.0f / 45.0f);  // innovation variance 36 + 9
  // The flag doesn't change the result here: the boxes differ only in the first component, which
  // is uncorrelated with the others after initiate.
  const auto p = kf.gating_distance(mean, cov, measurements, true);
  EXPECT_FLOAT_EQ(p(1), 9.0f / 45.0f);
}

}  // namespace
