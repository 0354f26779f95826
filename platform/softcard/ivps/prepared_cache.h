// The prepared-overlay cache: the preparation of each overlay content (prepared_overlay.h),
// made once and applied by every blend of that content.
//
// Prepared overlays are cached by card address and are valid for one write generation of the
// overlay's allocation (every card-side write path calls CardMemory::mark_written), one key
// setting and one geometry; the global alpha is applied at blend time. A new content of an
// overlay is prepared into the memory of an earlier preparation of the same overlay, and takes
// from the last one the rows that did not change.
//
// Thread-safe: the render threads of every channel blend at the same time. One mutex guards the
// entries and the spares; it is held to look up, insert and drop entries, never while an overlay
// is prepared (another channel's render thread may blend meanwhile).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "ivps/frame_view.h"
#include "ivps/prepared_overlay.h"

namespace softcard::ivps {

// Prepared overlays by card address. Entries whose allocation is gone are dropped when a new
// entry comes in; beyond kCapacity the least recently used goes.
class PreparedCache {
 public:
  // The preparation of the overlay `id`, whose pixels are `view`: the cached one when it is
  // current, else a new one. Stays valid while the caller holds it, whatever the cache does.
  std::shared_ptr<const PreparedOverlay> get(const OverlayIdentity& id, const PackedView& view);

 private:
  static constexpr size_t kCapacity = 96;  // a few overlays per channel role, six channels
  std::mutex mutex_;                       // guards entries_ and spares_
  std::list<std::shared_ptr<PreparedOverlay>> entries_;  // most recently used first
  // Unused, their vectors' capacity kept for the next content of the same overlay; at most one
  // per overlay.
  std::vector<std::shared_ptr<PreparedOverlay>> spares_;
};

// The process's cache; never destroyed.
PreparedCache& prepared_cache();

}  // namespace softcard::ivps
