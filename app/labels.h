// Class label tables: the text shown next to a box, by class id and channel kind. The tables
// are constants built once (thread-safe first use) and kept for the life of the process.
#pragma once

#include <cstdint>
#include <string>

namespace trelvo {

// "helmet" and "pcd" channels have their own tables; every other kind uses the COCO names.
// Ids outside the table read "class<id>".
std::string cname(int32_t id, const std::string& kind);

}  // namespace trelvo
