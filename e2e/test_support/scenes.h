// Test support: synthetic traffic scenes made with the project's own generator (tools/
// make_scene), cached under the build tree so that tests running in parallel share them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace trelvo::testing {

struct Scene {
  std::string video;     // path of the H.264 clip
  nlohmann::json truth;  // the generator's ground truth
};

// A scene made with these make_scene arguments (besides --out/--truth). Made once per argument
// list; concurrent callers wait for or reuse the same file.
Scene generated_scene(const std::vector<std::string>& args);

// The small clip most end-to-end tests play: 640x360, 6 s, 10 frames a second.
Scene small_scene();

}  // namespace trelvo::testing
