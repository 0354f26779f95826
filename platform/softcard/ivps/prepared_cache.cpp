#include "ivps/prepared_cache.h"

#include <algorithm>
#include <utility>

#include "memory/card_memory.h"

namespace softcard::ivps {

std::shared_ptr<const PreparedOverlay> PreparedCache::get(const OverlayIdentity& id,
                                                          const PackedView& view) {
  std::shared_ptr<PreparedOverlay> fresh, old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->identity.address != id.address) continue;
      if ((*it)->identity == id) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front();
      }
      // Stale: the new content may take its unchanged rows from it.
      old = std::move(*it);
      entries_.erase(it);
      break;
    }
    // Only this overlay's own earlier preparation is reused: its vectors have the capacity
    // this overlay's content needs. Reusing another overlay's (a depth map's full rows for a
    // display's few boxes) would let every prepared overlay grow, one after the other, to
    // the largest content of any channel, and the process with them.
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if ((*it)->identity.address != id.address) continue;
      fresh = std::move(*it);
      spares_.erase(it);
      break;
    }
  }
  if (!fresh) fresh = std::make_shared<PreparedOverlay>();
  // Built unlocked: another channel's render thread may blend meanwhile.
  prepare(id, view, old.get(), fresh.get());
  std::lock_guard<std::mutex> lock(mutex_);
  CardMemory& memory = CardMemory::instance();
  entries_.remove_if([&](const std::shared_ptr<PreparedOverlay>& e) {
    return e->identity.address == id.address || memory.generation(e->identity.address) == 0;
  });
  entries_.push_front(fresh);
  if (entries_.size() > kCapacity) entries_.pop_back();
  // The old content's memory serves the overlay's next preparation, unless a blend elsewhere
  // still applies it.
  spares_.erase(std::remove_if(spares_.begin(), spares_.end(),
                               [&](const std::shared_ptr<PreparedOverlay>& e) {
                                 return memory.generation(e->identity.address) == 0;
                               }),
                spares_.end());
  if (old && old.use_count() == 1 && spares_.size() < kCapacity) spares_.push_back(std::move(old));
  return fresh;
}

PreparedCache& prepared_cache() {
  static PreparedCache* cache = new PreparedCache();  // never destroyed
  return *cache;
}

}  // namespace softcard::ivps
