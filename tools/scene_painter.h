// Draws the frames of a planned scene (SceneModel) as packed BGR images with OpenCV.
//
// The background (grass, sidewalks, asphalt, lane markings) is drawn once and is static, with a
// faint fixed texture so that background subtraction stays clean after compression. Objects are
// solid shapes whose every colour differs from the road, sidewalk and grass by at least about 45
// levels of luma, so that they stand out in the luma plane as well as in colour; each object
// fills its box edge to edge, so the planned box is also the drawn extent.
//
// Palette (BGR): vehicle bodies are light colours (white, yellow, orange, light red, sky blue,
// light green, silver, cyan, pink); windows light blue; wheels near-black. Pedestrians wear
// white, yellow, pink or light green tops with dark trousers. Asphalt is grey 72.
//
// A painter only reads its model; render() does not modify the painter, so one painter may be
// used by several threads at once, each with its own output image.
#ifndef TRELVO_TOOLS_SCENE_PAINTER_H
#define TRELVO_TOOLS_SCENE_PAINTER_H

#include <opencv2/core.hpp>

#include "scene_model.h"

namespace scene {

class ScenePainter {
 public:
  // The model must outlive the painter.
  explicit ScenePainter(const SceneModel& model);

  // The empty road, width x height, CV_8UC3.
  const cv::Mat& background() const { return background_; }

  // Frame `frame` of the clip into `bgr` (reallocated as needed).
  void render(int frame, cv::Mat& bgr) const;

 private:
  void draw(cv::Mat& bgr, const SceneObject& object, double t) const;

  const SceneModel& model_;
  cv::Mat background_;
};

}  // namespace scene

#endif  // TRELVO_TOOLS_SCENE_PAINTER_H
