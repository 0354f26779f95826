// Plans a synthetic traffic scene: the road layout, every object's straight-line motion and the
// ground truth that follows from it (when each box centre crosses a vertical counting line).
//
// Planning is deterministic for a seed: the random numbers come from std::mt19937, whose output
// sequence is fixed by the C++ standard, turned into ranges by our own arithmetic (the standard
// distributions differ between library implementations).
//
// A SceneModel is immutable once planned; any thread may read it.
#ifndef TRELVO_TOOLS_SCENE_MODEL_H
#define TRELVO_TOOLS_SCENE_MODEL_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace scene {

// What an object is. Drawn shapes differ per kind; the ground truth carries the COCO class id.
enum class Kind { person, bicycle, car, motorcycle, bus, truck };

// COCO class id of a kind: person 0, bicycle 1, car 2, motorcycle 3, bus 5, truck 7.
int coco_class(Kind kind);
// COCO label of a kind ("person", "bicycle", ...).
const char* kind_name(Kind kind);
// True for the kinds a traffic counter counts (every kind but person).
bool is_vehicle(Kind kind);

// Axis-aligned box in pixels: x1, y1 inclusive top-left, x2, y2 exclusive bottom-right.
struct Box {
  double x1;  // left edge
  double y1;  // top edge
  double x2;  // right edge
  double y2;  // bottom edge
};

// Everything a scene depends on. Sizes of drawn objects scale with the height, so a 640x360 clip
// is the 1920x1080 scene shrunk by three.
struct SceneSettings {
  int width = 1920;            // frame width in pixels; even, at least 160
  int height = 1080;           // frame height in pixels; even, at least 90
  double fps = 30.0;           // frames per second
  double seconds = 20.0;       // clip length; frame count is round(seconds * fps)
  uint32_t seed = 7;           // every random choice derives from it
  double line_x = 0.55;        // counting line, as a fraction of the width
  int vehicles = -1;           // vehicles to place; -1: 0.8 per second of clip
  int pedestrians = -1;        // pedestrians to place; -1: one per 5 s of clip
  double empty_seconds = 1.0;  // road is empty for this long at the start and at the end
};

// One traffic lane: a horizontal band of the road with one driving direction.
struct Lane {
  double y1;      // top of the band, pixels
  double y2;      // bottom of the band, pixels
  int direction;  // +1 left to right, -1 right to left
};

// Horizontal bands of the background, top to bottom, in pixels.
struct Layout {
  double sidewalk_top_y1;     // top sidewalk (grass above it)
  double road_y1;             // road surface, including its lanes
  double road_y2;             // end of the road surface
  double sidewalk_bottom_y2;  // bottom sidewalk ends here (grass below it)
};

// One moving object. Its box at time t is
//   x1 = x0 + vx (t - t0), y1 = y0 + vy (t - t0), x2 = x1 + w, y2 = y1 + h.
// Vehicles move horizontally (vy = 0) along their lane; pedestrians cross the frame vertically
// (vx = 0). Every object enters from outside the frame and leaves it again inside the clip.
struct SceneObject {
  int id;          // 1-based, in order of entering the frame
  Kind kind;       // what is drawn
  int lane;        // index into SceneModel::lanes(); -1 for pedestrians
  double w;        // box width, pixels
  double h;        // box height, pixels
  double t0;       // reference time of x0, y0: the moment it starts to enter, seconds
  double x0;       // box left edge at t0, pixels
  double y0;       // box top edge at t0, pixels
  double vx;       // horizontal velocity, pixels per second (signed)
  double vy;       // vertical velocity, pixels per second (signed)
  double t_enter;  // last time the box is still wholly outside the frame before entering
  double t_exit;   // first time the box is wholly outside the frame again
  int style;       // colour choice for the painter (index into its palette)
};

class SceneModel {
 public:
  // Plans a scene. Throws std::invalid_argument for unusable settings (odd or tiny sizes,
  // non-positive rate or length, line outside (0, 1), empty margins longer than the clip).
  // Objects that cannot be fitted without crowding are left out, so a scene may hold fewer
  // objects than asked for.
  static SceneModel plan(const SceneSettings& settings);

  const SceneSettings& settings() const { return settings_; }
  const Layout& layout() const { return layout_; }
  const std::vector<Lane>& lanes() const { return lanes_; }
  const std::vector<SceneObject>& objects() const { return objects_; }

  int frame_count() const;
  // Presentation time of a frame: frame / fps.
  double frame_time(int frame) const;
  // x of the counting line in pixels.
  double line_px() const;

  static Box box_at(const SceneObject& object, double t);
  // True while some part of the object's box is inside the frame at time t.
  bool visible(const SceneObject& object, double t) const;

  // When the box centre of a horizontally moving object reaches the counting line. Writes the
  // exact time and the first frame whose centre is on or past the line in the direction of
  // motion; returns false when that frame would fall outside the clip or the object does not
  // move horizontally.
  bool crossing(const SceneObject& object, double* time, int* frame) const;

  // Ground truth document (see the usage text of make_scene for its fields).
  nlohmann::json truth() const;

 private:
  SceneSettings settings_;
  Layout layout_{};
  std::vector<Lane> lanes_;
  std::vector<SceneObject> objects_;
};

}  // namespace scene

#endif  // TRELVO_TOOLS_SCENE_MODEL_H
