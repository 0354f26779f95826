#include "ivps/prepared_overlay.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "ivps/color.h"
#include "ivps/provenance.h"
#include "ivps/scale_kernels.h"
#include "memory/card_memory.h"

namespace softcard::ivps {
namespace {

// out = (video * (256 - a) + overlay * a + 128) / 256, with a in 0..256. Every intermediate
// fits in 16 bits (the weights sum to 256), which lets the compiler use 16-bit vector lanes.
inline void blend_bytes(uint8_t* video, const uint8_t* overlay, uint32_t count, uint16_t a) {
  const uint16_t keep = static_cast<uint16_t>(256 - a);
  for (uint32_t i = 0; i < count; ++i) {
    video[i] =
        static_cast<uint8_t>(static_cast<uint16_t>(video[i] * keep + overlay[i] * a + 128) >> 8);
  }
}

struct KeyTest {
  bool on;
  uint8_t b, g, r;  // key bytes
  uint8_t floor;    // smallest key byte: a chunk with no byte above it is all keyed
  uint8_t drawn(const uint8_t* p) const { return !on || ((p[0] > b) | (p[1] > g) | (p[2] > r)); }
};

// Whether any of the eight bytes of `w` is above `n` (n at most 127), without a branch per
// byte: adding 127 - n to the low seven bits sets a byte's top bit exactly when it exceeds n.
inline bool any_byte_above(uint64_t w, uint8_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return ((((w & ~kHigh) + kOnes * (127 - n)) | w) & kHigh) != 0;
}

// Flags (1) the drawn pixels of one packed row; `flags` is zero on entry.
void flag_drawn(const uint8_t* row, uint32_t width, const KeyTest& key, uint8_t* flags) {
  if (!key.on) {
    std::fill_n(flags, width, uint8_t{1});
    return;
  }
  // Keyed background is skipped 16 pixels (six words) at a time.
  constexpr uint32_t kChunk = 16;
  const bool skip = key.floor <= 127;
  for (uint32_t x = 0; x < width;) {
    const uint32_t end = std::min(x + kChunk, width);
    if (skip && end - x == kChunk) {
      uint64_t words[6];
      std::memcpy(words, row + 3 * x, sizeof(words));
      bool content = false;
      for (uint64_t w : words) content |= any_byte_above(w, key.floor);
      if (!content) {
        x = end;
        continue;
      }
    }
    for (; x < end; ++x) flags[x] = key.drawn(row + 3 * x);
  }
}

// Spans [begin, end) of the flagged positions of a row.
void spans_of(const uint8_t* flags, uint32_t width,
              std::vector<std::pair<uint32_t, uint32_t>>* spans) {
  spans->clear();
  for (uint32_t x = 0; x < width;) {
    const void* one = std::memchr(flags + x, 1, width - x);
    if (one == nullptr) break;
    const uint32_t begin = static_cast<uint32_t>(static_cast<const uint8_t*>(one) - flags);
    const void* zero = std::memchr(flags + begin, 0, width - begin);
    x = zero == nullptr ? width : static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - flags);
    spans->emplace_back(begin, x);
  }
}

// Rounded mean of `count` (1..4) values summing to `sum`, without a division instruction.
inline int mean_of(int sum, int count) {
  switch (count) {
    case 1:
      return sum;
    case 2:
      return (sum + 1) >> 1;
    case 3:
      return (sum * 2 + 3) / 6;
    default:
      return (sum + 2) >> 2;
  }
}

// The overlay as preparation reads it: overlay pixel (x, y) is pixel (xmap[x], ymap[y]) of
// `pixels`, which is the overlay itself or the picture it was upscaled from.
struct Picture {
  PackedView pixels;
  std::shared_ptr<const SourceCopy> source;  // keeps a provenance copy alive
  // With a provenance copy: per source row, whether it differs from the content of the overlay
  // at `previous_generation` (0: unknown).
  const uint8_t* changed = nullptr;
  uint64_t previous_generation = 0;
  uint32_t width = 0, height = 0;  // the overlay's size
  std::vector<uint32_t> xmap, ymap;
  std::vector<uint32_t> xfirst;  // first x with xmap[x] >= s, for s = 0 .. source width
  bool identity_x = true;        // xmap[x] == x
  const uint8_t* row(uint32_t y) const { return pixels.data + ymap[y] * pixels.stride; }
};

// Drawn spans, and Y and U/V pairs of the drawn pixels, of one source row.
struct SourceRow {
  int64_t index = -1;                                // source row held, -1 for none
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // drawn pixels [begin, end)
  std::vector<uint8_t> y, uv;                        // per pixel, valid inside the spans
};

class Preparer {
 public:
  // `old`, when given, holds this overlay prepared from the content that `picture.changed`
  // compares with: the rows whose source rows did not change are taken from it.
  Preparer(const Picture& picture, const KeyTest& key, const PreparedOverlay* old,
           PreparedOverlay* out)
      : p_(picture), key_(key), old_(old), out_(out) {
    const uint32_t sw = picture.pixels.width;
    drawn_.resize(sw);
    for (SourceRow& r : rows_) {
      r.y.resize(sw);
      r.uv.resize(2 * sw);
    }
    for (auto& f : flags_) f.assign(picture.width + 1, 0);
    rb_ = picture.pixels.rgb ? 0 : 2;
    bb_ = picture.pixels.rgb ? 2 : 0;
  }

  void run() {
    const uint32_t chroma_rows = (p_.height + 1) / 2;
    out_->luma_row_start.assign(p_.height + 1, 0);
    out_->chroma_row_start.assign(chroma_rows + 1, 0);
    out_->partial_row_start.assign(chroma_rows + 1, 0);
    for (uint32_t top = 0; top < p_.height; top += 2) {
      const uint32_t rows = std::min<uint32_t>(2, p_.height - top);
      if (old_ != nullptr && unchanged(top, rows)) {
        take_over(top, rows);
        computed_ = false;
        continue;
      }
      for (uint32_t k = 0; k < rows; ++k) luma_row(top + k, k);
      if (rows < 2) {
        std::fill(flags_[1].begin(), flags_[1].end(), 0);
        spans_[1].clear();
      }
      chroma_row(top, rows);
      computed_ = true;
    }
    out_->luma_row_start[p_.height] = static_cast<uint32_t>(out_->luma_runs.size());
    out_->chroma_row_start[chroma_rows] = static_cast<uint32_t>(out_->chroma_runs.size());
    out_->partial_row_start[chroma_rows] = static_cast<uint32_t>(out_->partial.size());
  }

 private:
  // The source row `index`, computed on first use. Rows are asked for in increasing order and
  // a chroma row needs at most two, so two slots suffice: the older one is replaced.
  const SourceRow& source_row(uint32_t index) {
    for (SourceRow& r : rows_)
      if (r.index == index) return r;
    SourceRow& r = rows_[0].index < rows_[1].index ? rows_[0] : rows_[1];
    r.index = index;
    const uint32_t sw = p_.pixels.width;
    const uint8_t* line = p_.pixels.data + static_cast<size_t>(index) * p_.pixels.stride;
    std::fill(drawn_.begin(), drawn_.end(), 0);
    flag_drawn(line, sw, key_, drawn_.data());
    spans_of(drawn_.data(), sw, &r.spans);
    using namespace bt601;
    for (const auto& s : r.spans) {
      for (uint32_t x = s.first; x < s.second; ++x) {
        const uint8_t* px = line + 3 * x;
        const int red = px[rb_], green = px[1], blue = px[bb_];
        r.y[x] = static_cast<uint8_t>(
            (kRY * red + kGY * green + kBY * blue + kHalf + (16 << kShift)) >> kShift);
        r.uv[2 * x] = static_cast<uint8_t>(
            (kRU * red + kGU * green + kBU * blue + kHalf + (128 << kShift)) >> kShift);
        r.uv[2 * x + 1] = static_cast<uint8_t>(
            (kRV * red + kGV * green + kBV * blue + kHalf + (128 << kShift)) >> kShift);
      }
    }
    return r;
  }

  // Whether overlay rows [top, top + rows) show only source rows that did not change.
  bool unchanged(uint32_t top, uint32_t rows) const {
    for (uint32_t k = 0; k < rows; ++k)
      if (p_.changed[p_.ymap[top + k]]) return false;
    return true;
  }

  // Overlay rows [top, top + rows) and their chroma row as `old_` has them.
  void take_over(uint32_t top, uint32_t rows) {
    const PreparedOverlay& old = *old_;
    PreparedOverlay& out = *out_;
    for (uint32_t row = top; row < top + rows; ++row) {
      out.luma_row_start[row] = static_cast<uint32_t>(out.luma_runs.size());
      // Runs that share the values of the run of the same rank in the row above keep sharing
      // them.
      const uint32_t begin = old.luma_row_start[row], end = old.luma_row_start[row + 1];
      const bool above = row > 0 && row - 1 == taken_row_;
      for (uint32_t i = begin; i < end; ++i) {
        Run run = old.luma_runs[i];
        const uint32_t rank = i - begin, from = run.offset;
        if (above && rank < taken_.size() && taken_[rank].from == from &&
            taken_[rank].length == run.length) {
          run.offset = taken_[rank].to;
        } else {
          const uint8_t* values = old.luma.data() + from;
          run.offset = static_cast<uint32_t>(out.luma.size());
          out.luma.insert(out.luma.end(), values, values + run.length);
        }
        if (rank == taken_.size()) taken_.emplace_back();
        taken_[rank] = {from, run.offset, run.length};
        out.luma_runs.push_back(run);
      }
      taken_row_ = row;
    }
    const uint32_t c = top / 2;
    out.chroma_row_start[c] = static_cast<uint32_t>(out.chroma_runs.size());
    for (uint32_t i = old.chroma_row_start[c]; i < old.chroma_row_start[c + 1]; ++i) {
      Run run = old.chroma_runs[i];
      const uint8_t* values = old.chroma.data() + run.offset;
      run.offset = static_cast<uint32_t>(out.chroma.size());
      out.chroma_runs.push_back(run);
      out.chroma.insert(out.chroma.end(), values, values + 2 * run.length);
    }
    out.partial_row_start[c] = static_cast<uint32_t>(out.partial.size());
    out.partial.insert(out.partial.end(), old.partial.begin() + old.partial_row_start[c],
                       old.partial.begin() + old.partial_row_start[c + 1]);
  }

  // Flags, spans and luma runs of overlay row `row`, kept in slot k of the current pair. A row
  // that repeats the previous one's source row repeats its results (when those were computed
  // here rather than taken over).
  void luma_row(uint32_t row, uint32_t k) {
    std::vector<Run>& runs = out_->luma_runs;
    std::vector<uint8_t>& luma = out_->luma;
    const size_t first_run = runs.size();
    out_->luma_row_start[row] = static_cast<uint32_t>(first_run);
    if (row > 0 && p_.ymap[row] == p_.ymap[row - 1] && (k == 1 || computed_)) {
      flags_[k] = flags_[k ^ 1];
      spans_[k] = spans_[k ^ 1];
      // The same values: the runs share them.
      for (size_t i = previous_runs_; i < first_run; ++i) {
        Run run = runs[i];
        run.row = row;
        runs.push_back(run);
      }
      previous_runs_ = first_run;
      return;
    }
    // The source row's spans, mapped onto the overlay row: source pixels [b, e) are shown by
    // overlay pixels [xfirst[b], xfirst[e]).
    const SourceRow& source = source_row(p_.ymap[row]);
    uint8_t* flags = flags_[k].data();
    const uint32_t* xmap = p_.xmap.data();
    std::fill(flags_[k].begin(), flags_[k].end(), 0);
    spans_[k].clear();
    for (const auto& s : source.spans) {
      const uint32_t begin = p_.xfirst[s.first], end = p_.xfirst[s.second];
      if (begin >= end) continue;  // not sampled when shrinking
      if (!spans_[k].empty() && spans_[k].back().second == begin)
        spans_[k].back().second = end;
      else
        spans_[k].emplace_back(begin, end);
      std::fill(flags + begin, flags + end, uint8_t{1});
    }
    for (const auto& s : spans_[k]) {
      const uint32_t length = s.second - s.first;
      runs.push_back({row, s.first, length, static_cast<uint32_t>(luma.size())});
      luma.resize(luma.size() + length);
      uint8_t* values = luma.data() + luma.size() - length;
      if (p_.identity_x) {
        std::memcpy(values, source.y.data() + s.first, length);
      } else {
        for (uint32_t i = 0; i < length; ++i) values[i] = source.y[xmap[s.first + i]];
      }
    }
    previous_runs_ = first_run;
  }

  void chroma_row(uint32_t top, uint32_t rows) {
    const uint32_t chroma_row = top / 2;
    std::vector<Run>& runs = out_->chroma_runs;
    std::vector<uint8_t>& chroma = out_->chroma;
    std::vector<PartialBlock>& partial = out_->partial;
    const size_t first_run = runs.size(), first_partial = partial.size();
    out_->chroma_row_start[chroma_row] = static_cast<uint32_t>(first_run);
    out_->partial_row_start[chroma_row] = static_cast<uint32_t>(first_partial);
    // Two rows reading the same source rows as the pair before give the same chroma.
    if (top >= 2 && rows == 2 && computed_ && p_.ymap[top] == p_.ymap[top - 2] &&
        p_.ymap[top + 1] == p_.ymap[top - 1]) {
      for (size_t i = previous_chroma_runs_; i < first_run; ++i) {
        Run run = runs[i];
        run.row = chroma_row;
        runs.push_back(run);
      }
      for (size_t i = previous_partial_; i < first_partial; ++i) {
        PartialBlock block = partial[i];
        block.row = chroma_row;
        partial.push_back(block);
      }
      previous_chroma_runs_ = first_run;
      previous_partial_ = first_partial;
      return;
    }
    previous_chroma_runs_ = first_run;
    previous_partial_ = first_partial;

    if (!key_.on && rows == 2 && p_.width % 2 == 0) {
      // Everything drawn: one run of whole blocks, each with its top-left pixel's chroma.
      const uint32_t blocks = p_.width / 2;
      const uint8_t* upper_uv = source_row(p_.ymap[top]).uv.data();
      runs.push_back({chroma_row, 0, blocks, static_cast<uint32_t>(chroma.size())});
      chroma.resize(chroma.size() + 2 * blocks);
      uint8_t* values = chroma.data() + chroma.size() - 2 * blocks;
      for (uint32_t b = 0; b < blocks; ++b)
        std::memcpy(values + 2 * b, upper_uv + 2 * p_.xmap[2 * b], 2);
      return;
    }

    // Blocks touched by either row's spans, merged into sorted disjoint ranges.
    blocks_.clear();
    size_t i0 = 0, i1 = 0;
    while (i0 < spans_[0].size() || i1 < spans_[1].size()) {
      const bool take0 = i1 >= spans_[1].size() ||
                         (i0 < spans_[0].size() && spans_[0][i0].first <= spans_[1][i1].first);
      const auto& s = take0 ? spans_[0][i0++] : spans_[1][i1++];
      const uint32_t first = s.first / 2, last = (s.second - 1) / 2 + 1;
      if (!blocks_.empty() && first <= blocks_.back().second)
        blocks_.back().second = std::max(blocks_.back().second, last);
      else
        blocks_.emplace_back(first, last);
    }
    if (blocks_.empty()) return;
    const uint8_t* upper_uv = source_row(p_.ymap[top]).uv.data();
    const uint8_t* lines[2] = {p_.row(top), rows > 1 ? p_.row(top + 1) : nullptr};
    // Flags are padded by one zero past the width, so the last block of an odd width counts
    // only its real pixels.
    const uint8_t* f0 = flags_[0].data();
    const uint8_t* f1 = flags_[1].data();
    const uint32_t* xmap = p_.xmap.data();
    for (const auto& range : blocks_) {
      const uint32_t n = range.second - range.first;
      counts_.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = 2 * (range.first + i);
        counts_[i] = static_cast<uint8_t>(f0[x] + f0[x + 1] + f1[x] + f1[x + 1]);
      }
      counts_.push_back(0);  // stops the scan for the end of a run of full blocks
      for (uint32_t i = 0; i < n;) {
        const uint32_t bx = range.first + i;
        if (counts_[i] == 4) {
          uint32_t j = i + 1;
          while (counts_[j] == 4) ++j;
          const uint32_t length = j - i;
          runs.push_back({chroma_row, bx, length, static_cast<uint32_t>(chroma.size())});
          chroma.resize(chroma.size() + 2 * length);
          uint8_t* values = chroma.data() + chroma.size() - 2 * length;
          for (uint32_t k = 0; k < length; ++k)
            std::memcpy(values + 2 * k, upper_uv + 2 * xmap[2 * (bx + k)], 2);
          i = j;
          continue;
        }
        const int drawn = counts_[i++];
        if (drawn == 0) continue;
        int sr = 0, sg = 0, sb = 0;
        const uint32_t x0 = 2 * bx, x1 = std::min(2 * bx + 2, p_.width);
        for (uint32_t k = 0; k < rows; ++k) {
          for (uint32_t x = x0; x < x1; ++x) {
            if (!flags_[k][x]) continue;
            const uint8_t* px = lines[k] + 3 * xmap[x];
            sr += px[rb_];
            sg += px[1];
            sb += px[bb_];
          }
        }
        const int r = mean_of(sr, drawn), g = mean_of(sg, drawn), b = mean_of(sb, drawn);
        partial.push_back(
            {chroma_row, bx, u_of_rgb(r, g, b), v_of_rgb(r, g, b), static_cast<uint8_t>(drawn)});
      }
    }
  }

  const Picture& p_;
  const KeyTest key_;
  const PreparedOverlay* old_;  // earlier content to take unchanged rows from, or null
  PreparedOverlay* out_;
  bool computed_ = false;  // the previous pair of rows was computed, not taken over
  // Value offsets (in old_, here) of the last row taken over, by the rank of their run.
  struct Taken {
    uint32_t from, to, length;
  };
  int64_t taken_row_ = -2;
  std::vector<Taken> taken_;
  int rb_ = 2, bb_ = 0;                                  // byte of red and of blue
  SourceRow rows_[2];                                    // source rows computed
  std::vector<uint8_t> flags_[2];                        // drawn flags of the pair's rows
  std::vector<std::pair<uint32_t, uint32_t>> spans_[2];  // drawn spans of the pair's rows
  std::vector<std::pair<uint32_t, uint32_t>> blocks_;    // block ranges of the pair
  std::vector<uint8_t> drawn_;       // drawn flags of the source row being computed
  std::vector<uint8_t> counts_;      // drawn pixels of each block of a range
  size_t previous_runs_ = 0;         // index of the previous overlay row's first luma run
  size_t previous_chroma_runs_ = 0;  // index of the previous chroma row's first run
  size_t previous_partial_ = 0;      // index of the previous chroma row's first partial block
};

// The picture to prepare `view` from: the source of its last upscale when that still holds
// exactly what the overlay shows, else the overlay itself.
Picture picture_of(const OverlayIdentity& id, const PackedView& view) {
  Picture picture;
  picture.width = view.width;
  picture.height = view.height;
  picture.pixels = view;
  Provenance p;
  if (provenances().find_if_current(id.address, id.generation, view, &p)) {
    picture.source = p.source;
    picture.pixels.data = const_cast<uint8_t*>(p.source->pixels.data());
    if (p.source->changed.size() == p.source_height) {
      picture.changed = p.source->changed.data();
      picture.previous_generation = p.source->previous_generation;
    }
    picture.pixels.width = p.source_width;
    picture.pixels.height = p.source_height;
    picture.pixels.stride = 3ull * p.source_width;
  }
  const PackedView& from = picture.pixels;
  picture.xmap = nearest_map(from.width, view.width);
  picture.ymap = nearest_map(from.height, view.height);
  picture.xfirst = first_of(from.width, view.width);
  picture.identity_x = from.width == view.width;
  return picture;
}

// Gives the kernel back the whole pages of `v`'s storage past its elements and a margin, when
// there are at least kReleaseFrom bytes of them. A prepared overlay keeps its capacity so that
// the next content allocates nothing; without this its resident memory would also stay that of
// the largest content it ever held. Each overlay has two preparations and a channel's overlays
// are used in turn, so each preparation meets the scene's busiest moment at its own time, and
// resident memory kept stepping up long after the start. The margin (a quarter of the
// contents, at least kMargin) covers the usual change from one content to the next, whose
// pages would otherwise be given back and faulted in again after nearly every AI result.
// Pages given back read as zero when touched again; past size() nothing is read before it is
// written.
template <typename T>
void release_unused(std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T>, "released pages come back zeroed");
  constexpr uintptr_t kReleaseFrom = 16 * 1024;
  constexpr uintptr_t kMargin = 64 * 1024;
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(v.data());
  const auto used = reinterpret_cast<uintptr_t>(v.data() + v.size());
  const auto end = reinterpret_cast<uintptr_t>(v.data() + v.capacity());
  const uintptr_t keep = used + std::max(kMargin, (used - start) / 4);
  const uintptr_t first = (keep + page - 1) & ~(page - 1);
  const uintptr_t last = end & ~(page - 1);
  if (last > first && last - first >= kReleaseFrom)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

OverlayIdentity OverlayIdentity::of(const QZCL_IVPS_OVERLAY_T& d) {
  OverlayIdentity id;
  id.address = d.phys_addr;
  id.generation = CardMemory::instance().generation(d.phys_addr);
  id.width = d.width;
  id.height = d.height;
  id.stride = d.stride;
  id.format = d.format;
  id.key_on = d.color_key_on != 0;
  id.key = d.color_key & 0xFFFFFF;
  return id;
}

void prepare(const OverlayIdentity& id, const PackedView& view, const PreparedOverlay* old,
             PreparedOverlay* prepared) {
  prepared->identity = id;
  prepared->luma_runs.clear();
  prepared->luma.clear();
  prepared->chroma_runs.clear();
  prepared->chroma.clear();
  prepared->partial.clear();
  KeyTest key;
  key.on = id.key_on;
  key.b = id.key & 0xFF;
  key.g = (id.key >> 8) & 0xFF;
  key.r = (id.key >> 16) & 0xFF;
  key.floor = std::min({key.b, key.g, key.r});
  const Picture picture = picture_of(id, view);
  // The earlier content helps when the upscale that made this one compared its rows with it.
  if (old != nullptr) {
    OverlayIdentity then = id;
    then.generation = old->identity.generation;
    const uint32_t chroma_rows = (picture.height + 1) / 2;
    const bool usable = picture.changed != nullptr && picture.previous_generation != 0 &&
                        old->identity == then &&
                        old->identity.generation == picture.previous_generation &&
                        old->luma_row_start.size() == picture.height + 1u &&
                        old->chroma_row_start.size() == chroma_rows + 1u;
    if (!usable) old = nullptr;
  }
  Preparer(picture, key, old, prepared).run();
  release_unused(prepared->luma_runs);
  release_unused(prepared->luma);
  release_unused(prepared->chroma_runs);
  release_unused(prepared->chroma);
  release_unused(prepared->partial);
}

void apply(const PreparedOverlay& p, const Nv12View& f, uint32_t dx, uint32_t dy, uint16_t a) {
  for (const Run& run : p.luma_runs) {
    const uint32_t row = run.row + dy, x = run.x + dx;
    if (row >= f.height || x >= f.width) continue;
    const uint32_t length = std::min(run.length, f.width - x);
    blend_bytes(f.y + row * f.y_stride + x, p.luma.data() + run.offset, length, a);
  }
  const uint32_t cdx = dx / 2, cdy = dy / 2;
  for (const Run& run : p.chroma_runs) {
    const uint32_t row = run.row + cdy, x = run.x + cdx;
    if (row >= f.chroma_height || x >= f.chroma_width) continue;
    const uint32_t length = std::min(run.length, f.chroma_width - x);
    blend_bytes(f.uv + row * f.uv_stride + 2 * x, p.chroma.data() + run.offset, 2 * length, a);
  }
  for (const PartialBlock& block : p.partial) {
    const uint32_t row = block.row + cdy, x = block.x + cdx;
    if (row >= f.chroma_height || x >= f.chroma_width) continue;
    const uint16_t share = static_cast<uint16_t>((a * block.drawn + 2) / 4);
    const uint8_t uv[2] = {block.u, block.v};
    blend_bytes(f.uv + row * f.uv_stride + 2 * x, uv, 2, share);
  }
}

}  // namespace softcard::ivps
