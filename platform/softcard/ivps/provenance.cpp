/*
 * Remembers, per destination address, which source picture an upscale wrote there, so that later
 * work can start from the small source. An upscale takes the old record out, builds its source
 * copy with copy_source and records the result under the new write generation; blending only looks
 * records up. A record counts only while its generation and geometry match.
 */
#include "ivps/provenance.h"

#include <atomic>
#include <utility>

#include "memory/card_memory.h"

namespace softcard::ivps {

std::shared_ptr<SourceCopy> copy_source(const PackedView& in, const Provenance& previous,
                                        bool current) {
  const size_t source_row_bytes = 3ull * in.width;
  std::shared_ptr<SourceCopy> copy;
  // A count of one means only `previous` holds the copy; once its record is out of the table, no
  // new reader can reach it. Only the byte total must match: 640x360 needs 1920 * 360 = 691200.
  if (previous.source && previous.source.use_count() == 1 &&
      previous.source->pixels.size() == source_row_bytes * in.height) {
    std::atomic_thread_fence(std::memory_order_acquire);  // readers' releases come first
    copy = std::const_pointer_cast<SourceCopy>(previous.source);
  } else {
    copy = std::make_shared<SourceCopy>();
    copy->pixels.reserve(source_row_bytes * in.height);
    for (uint32_t y = 0; y < in.height; ++y)
      copy->pixels.insert(copy->pixels.end(), in.data + y * in.stride,
                          in.data + y * in.stride + source_row_bytes);
  }
  copy->changed.assign(in.height, 1);
  copy->previous_generation = current ? previous.generation : 0;
  // `current` implies a non-null source, because record() stores no entry without one.
  copy->upscales_since_release = current ? previous.source->upscales_since_release + 1 : 0;
  return copy;
}

void Provenances::record(uint64_t address, uint64_t generation, const PackedView& out,
                         const PackedView& in, std::shared_ptr<const SourceCopy> source) {
  Provenance p;
  p.generation = generation;
  if (source) {
    p.width = out.width;
    p.height = out.height;
    p.stride = static_cast<uint32_t>(out.stride);
    p.rgb = out.rgb;
    p.source_width = in.width;
    p.source_height = in.height;
    p.source = std::move(source);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  CardMemory& memory = CardMemory::instance();
  // The sweep precedes the insertion, so the new record itself is not tested here.
  for (auto it = entries_.begin(); it != entries_.end();)
    it = memory.generation(it->first) != it->second.generation ? entries_.erase(it) : ++it;
  if (p.source)
    entries_[address] = p;
  else
    entries_.erase(address);
}

bool Provenances::take_if_current(uint64_t address, const PackedView& image, const PackedView& in,
                                  Provenance* p) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    // With no entry, `*p` stays untouched.
    if (it == entries_.end()) return false;
    *p = std::move(it->second);
    entries_.erase(it);
  }
  return p->generation == CardMemory::instance().generation(address) && p->width == image.width &&
         p->height == image.height && p->stride == image.stride && p->rgb == image.rgb &&
         p->source_width == in.width && p->source_height == in.height;
}

bool Provenances::find_if_current(uint64_t address, uint64_t generation, const PackedView& view,
                                  Provenance* p) const {
  {
    // Copying the record raises the source's use count, which stops copy_source from rewriting
    // pixels this caller still reads.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    *p = it->second;
  }
  return p->generation == generation && p->width == view.width && p->height == view.height &&
         p->stride == view.stride && p->rgb == view.rgb;
}

Provenances& provenances() {
  // Threads still running at process exit can therefore keep using the table.
  static Provenances* table = new Provenances();  // never destroyed
  return *table;
}

}  // namespace softcard::ivps
