// The card's image processor on the CPU: NV12 scaling into (a rectangle of) a frame, packed
// BGR/RGB scaling, and alpha blending of a packed BGR overlay onto NV12.
//
// Every address comes from a frame record or overlay descriptor and is resolved through the
// card memory registry; nothing handed in is dereferenced as a host pointer, and a record that
// does not resolve gives an error result. Any thread with a current card context may call
// these, on different destinations at the same time.
//
// Blending cost. The render thread blends the newest overlays onto every frame, while the
// overlays change only when the AI publishes a new result. So each overlay content is
// converted once into a "prepared overlay" and every blend applies that:
//  - luma: the runs of drawn (not colour-keyed) pixels of every row, with their Y values;
//  - chroma: the runs of 2x2 blocks whose four pixels are all drawn, with their U/V, plus the
//    blocks only partly drawn (anti-aliased text edges, box corners).
// A blend then touches only drawn pixels, in plain integer loops the compiler vectorises; with
// the colour key off every pixel is drawn and the runs are whole rows.
//
// Prepared overlays are cached by card address and are valid for one write generation of the
// overlay's allocation (every card-side write path calls CardMemory::mark_written), one key
// setting and one geometry; the global alpha is applied at blend time. Preparing reads the
// overlay's pixels once; when the overlay was last written by CropResizeVgp, it reads instead
// the smaller source that the upscale replicated (nine times fewer pixels for the 640x360
// display), a copy of which CropResizeVgp keeps as the overlay's provenance. The provenance
// also lets the next upscale into the same overlay skip the rows whose source row did not
// change (most of a display: its black background and title bar).
//
// Repeated copies. The overview copies the same background into a pooled image every cycle and
// then scales the channels' frames into its tiles. A copy remembers what it left in its
// destination; the next copy of the unchanged source into the unchanged destination (same
// write generations) rewrites only the rectangles written into it since.
//
// Both shortcuts rely, like the prepared overlays, on every write reaching card memory through
// the card (image processor, decoder, runtime copies), which bumps the write generation; a
// host write through an image's host-visible address behind the card's back is not seen.
//
// Chroma rule: a fully drawn block takes the chroma of its top-left pixel, like every 4:2:0
// conversion of the system (OpenCV's), so an opaque overlay comes out as an upload of the same
// picture would. A partly drawn block takes the chroma of the mean colour of its drawn pixels
// and is blended with alpha x drawn / 4: the video keeps the share of the block that the
// overlay leaves uncovered, so coloured text does not bleed a halo of its colour onto the video
// around it, nor lose its colour at its edges.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <type_traits>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "card_memory.h"
#include "color.h"
#include "faults.h"
#include "image_impl.h"
#include "qzcl/qzcl_ivps.h"
#include "qzcl/qzcl_rt.h"
#include "runtime.h"

namespace softcard {
namespace {

// ---- Resolving records ----

struct Nv12View {
  uint8_t* y = nullptr;   // first luma byte
  uint8_t* uv = nullptr;  // first chroma byte
  uint32_t width = 0, height = 0;
  uint32_t chroma_width = 0, chroma_height = 0;  // in U/V pairs and rows
  size_t y_stride = 0, uv_stride = 0;
};

struct PackedView {
  uint8_t* data = nullptr;
  uint32_t width = 0, height = 0;
  size_t stride = 0;
  bool rgb = false;  // red first (format 2) rather than blue first
};

bool resolve_nv12(const QZCL_VIDEO_FRAME_T& f, Nv12View* v) {
  if (f.format != kFormatNV12 || f.width == 0 || f.height == 0) return false;
  v->width = f.width;
  v->height = f.height;
  v->chroma_width = (f.width + 1) / 2;
  v->chroma_height = (f.height + 1) / 2;
  v->y_stride = f.stride[0];
  v->uv_stride = f.stride[1];
  if (v->y_stride < v->width || v->uv_stride < 2ull * v->chroma_width) return false;
  CardMemory& memory = CardMemory::instance();
  v->y = memory.resolve(f.phys_addr[0], plane_extent(v->y_stride, v->width, v->height));
  v->uv = memory.resolve(f.phys_addr[1],
                         plane_extent(v->uv_stride, 2ull * v->chroma_width, v->chroma_height));
  return v->y != nullptr && v->uv != nullptr;
}

bool packed_format(int32_t format) {
  return format == kFormatRGB || format == kFormatBGR || format == QZCL_IVPS_OVERLAY_BGR888;
}

bool resolve_packed(uint64_t address, int32_t format, uint32_t width, uint32_t height,
                    uint64_t stride, PackedView* v) {
  if (!packed_format(format) || width == 0 || height == 0 || stride < 3ull * width) return false;
  v->width = width;
  v->height = height;
  v->stride = stride;
  v->rgb = format == kFormatRGB;
  v->data = CardMemory::instance().resolve(address, plane_extent(stride, 3ull * width, height));
  return v->data != nullptr;
}

void copy_rows(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
               size_t row_bytes, uint32_t rows) {
  if (src == dst && src_stride == dst_stride) return;
  if (src_stride == row_bytes && dst_stride == row_bytes) {
    std::memmove(dst, src, row_bytes * rows);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r)
    std::memmove(dst + r * dst_stride, src + r * src_stride, row_bytes);
}

// Runs the body of an image processor function: whatever it throws (memory short, an OpenCV
// refusal) becomes an error result, as from the card.
template <typename Body>
int32_t guarded(Body&& body) {
  try {
    return body();
  } catch (const std::exception&) {
    return QZCLRT_ERR_EXECUTE;
  }
}

// OpenCV writes into a header over card memory only if the header already has the size and
// type it wants, which the callers guarantee; the check keeps a mistake from going unnoticed.
void resize_into(const cv::Mat& src, cv::Mat& dst, int interpolation) {
  uint8_t* const before = dst.data;
  cv::resize(src, dst, dst.size(), 0, 0, interpolation);
  CV_Assert(dst.data == before);
}

// Horizontal pass of shrink_whole for a fixed factor and channel count.
template <uint32_t C, uint32_t FX>
void sum_groups(const uint16_t* c, uint8_t* d, uint32_t dst_w, uint32_t inverse) {
  for (uint32_t x = 0; x < dst_w; ++x) {
    for (uint32_t ch = 0; ch < C; ++ch) {
      uint32_t sum = 0;
      for (uint32_t k = 0; k < FX; ++k) sum += c[(x * FX + k) * C + ch];
      d[x * C + ch] = static_cast<uint8_t>((sum * inverse + (1u << 23)) >> 24);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The horizontal pass of a 3x3 box average (a 1080p frame into its 640x360 overview tile)
// with byte shuffles: eight outputs from 24 column sums at once, where the compiler can only
// gather the sums of every third column one by one. `channels` (1 or 2) interleaved bytes per
// pixel; the sums are at most 9 x 255, and ((sum + 4) x 7282) >> 16 rounds sum / 9 exactly as
// the 24-bit reciprocal of the plain loop does.
struct ThirdsMasks {
  __m128i pick[3][3];  // [term][register]: the term-th sum of each output, from that register
};

ThirdsMasks thirds_masks(uint32_t channels) {
  ThirdsMasks masks;
  for (uint32_t term = 0; term < 3; ++term) {
    for (uint32_t reg = 0; reg < 3; ++reg) {
      alignas(16) uint8_t bytes[16];
      for (uint32_t lane = 0; lane < 8; ++lane) {
        // Output `lane` of a group sums its pixel's channel over three neighbouring pixels.
        const uint32_t pixel = lane / channels, channel = lane % channels;
        const uint32_t index = (3 * pixel + term) * channels + channel;
        const bool here = index / 8 == reg;
        bytes[2 * lane] = here ? static_cast<uint8_t>(2 * (index % 8)) : 0x80;
        bytes[2 * lane + 1] = here ? static_cast<uint8_t>(2 * (index % 8) + 1) : 0x80;
      }
      masks.pick[term][reg] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
  }
  return masks;
}

__attribute__((target("ssse3"))) uint32_t sum_thirds_ssse3(const uint16_t* c, uint8_t* d,
                                                           uint32_t outputs, uint32_t channels) {
  static const ThirdsMasks one = thirds_masks(1), two = thirds_masks(2);
  const ThirdsMasks& m = channels == 1 ? one : two;
  const __m128i four = _mm_set1_epi16(4), ninth = _mm_set1_epi16(7282);
  uint32_t x = 0;
  for (; x + 8 <= outputs; x += 8) {
    const uint16_t* in = c + 3 * x;
    const __m128i r[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16))};
    __m128i sum = four;
    for (int term = 0; term < 3; ++term) {
      const __m128i part = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r[0], m.pick[term][0]),
                                                     _mm_shuffle_epi8(r[1], m.pick[term][1])),
                                        _mm_shuffle_epi8(r[2], m.pick[term][2]));
      sum = _mm_add_epi16(sum, part);
    }
    const __m128i mean = _mm_mulhi_epu16(sum, ninth);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(mean, mean));
  }
  return x;  // outputs written
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

// Each packed pixel three times (the display canvas onto a 1920-wide overlay row) with byte
// shuffles: 16 source pixels make nine output registers, each shuffled from the 16 source
// bytes at its own start.
struct TripleMasks {
  __m128i pick[9];
  uint32_t start[9];  // first source byte each output register reads
};

TripleMasks triple_masks() {
  TripleMasks masks;
  for (uint32_t reg = 0; reg < 9; ++reg) {
    // Output byte o shows channel o % 3 of source pixel o / 9.
    masks.start[reg] = 3 * (16 * reg / 9);
    alignas(16) uint8_t bytes[16];
    for (uint32_t lane = 0; lane < 16; ++lane) {
      const uint32_t o = 16 * reg + lane;
      bytes[lane] = static_cast<uint8_t>(3 * (o / 9) + o % 3 - masks.start[reg]);
    }
    masks.pick[reg] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
  }
  return masks;
}

// Pixels tripled, a multiple of 16; the last register of a group reads ten bytes past it, so
// at least four source pixels are left for the plain loop.
__attribute__((target("ssse3"))) uint32_t triple_pixels_ssse3(const uint8_t* s, uint8_t* d,
                                                              uint32_t pixels) {
  static const TripleMasks m = triple_masks();
  uint32_t x = 0;
  for (; x + 20 <= pixels; x += 16, s += 48, d += 144) {
    for (uint32_t reg = 0; reg < 9; ++reg) {
      const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + m.start[reg]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * reg), _mm_shuffle_epi8(in, m.pick[reg]));
    }
  }
  return x;
}
#endif

// Box average for whole shrink factors (a 1080p frame into its 640x360 overview tile): the
// same result as area interpolation, in two passes the compiler vectorises. `channels`
// interleaved bytes per pixel; the factors are at most 16.
void shrink_whole(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t dst_stride,
                  uint32_t dst_w, uint32_t dst_h, uint32_t channels, uint32_t fx, uint32_t fy) {
  const uint32_t src_row = dst_w * fx * channels, n = fx * fy;
  const uint32_t inverse = ((1u << 24) + n / 2) / n;  // 1/n with 24 fraction bits
  thread_local std::vector<uint16_t> column;          // sums of fy rows
  column.resize(src_row);
  for (uint32_t y = 0; y < dst_h; ++y) {
    const uint8_t* s = src + static_cast<size_t>(y) * fy * src_stride;
    uint16_t* c = column.data();
    if (fy == 3) {
      const uint8_t *s1 = s + src_stride, *s2 = s1 + src_stride;
      for (uint32_t i = 0; i < src_row; ++i) c[i] = static_cast<uint16_t>(s[i] + s1[i] + s2[i]);
    } else {
      for (uint32_t i = 0; i < src_row; ++i) c[i] = s[i];
      for (uint32_t k = 1; k < fy; ++k) {
        const uint8_t* r = s + k * src_stride;
        for (uint32_t i = 0; i < src_row; ++i) c[i] = static_cast<uint16_t>(c[i] + r[i]);
      }
    }
    uint8_t* d = dst + y * dst_stride;
#if defined(__x86_64__) || defined(__i386__)
    if (fx == 3 && fy == 3 && channels <= 2 && has_ssse3()) {
      // The few outputs past the last whole group of eight take the plain loop.
      const uint32_t done = sum_thirds_ssse3(c, d, dst_w * channels, channels) / channels;
      c += done * fx * channels;
      d += done * channels;
      if (channels == 1)
        sum_groups<1, 3>(c, d, dst_w - done, inverse);
      else
        sum_groups<2, 3>(c, d, dst_w - done, inverse);
      continue;
    }
#endif
    if (fx == 3 && channels == 1) {
      sum_groups<1, 3>(c, d, dst_w, inverse);
    } else if (fx == 3 && channels == 2) {
      sum_groups<2, 3>(c, d, dst_w, inverse);
    } else if (fx == 2 && channels == 1) {
      sum_groups<1, 2>(c, d, dst_w, inverse);
    } else if (fx == 2 && channels == 2) {
      sum_groups<2, 2>(c, d, dst_w, inverse);
    } else {
      for (uint32_t x = 0; x < dst_w; ++x) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
          uint32_t sum = 0;
          const uint16_t* p = c + x * fx * channels + ch;
          for (uint32_t k = 0; k < fx; ++k) sum += p[k * channels];
          d[x * channels + ch] = static_cast<uint8_t>((sum * inverse + (1u << 23)) >> 24);
        }
      }
    }
  }
}

// Scales one plane (`channels` interleaved bytes per pixel) into a header over card memory.
void scale_plane(const cv::Mat& src, cv::Mat& dst, uint32_t channels) {
  const uint32_t sw = src.cols, sh = src.rows, dw = dst.cols, dh = dst.rows;
  if (sw % dw == 0 && sh % dh == 0 && sw / dw <= 16 && sh / dh <= 16) {
    shrink_whole(src.data, src.step, dst.data, dst.step, dw, dh, channels, sw / dw, sh / dh);
    return;
  }
  // Area averaging when shrinking (no aliasing of the video's fine detail), bilinear otherwise.
  resize_into(src, dst, dw <= sw && dh <= sh ? cv::INTER_AREA : cv::INTER_LINEAR);
}

// Nearest-neighbour source index of each of `to` destination positions.
std::vector<uint32_t> nearest_map(uint32_t from, uint32_t to) {
  std::vector<uint32_t> map(to);
  for (uint32_t i = 0; i < to; ++i)
    map[i] = static_cast<uint32_t>(static_cast<uint64_t>(i) * from / to);
  return map;
}

// For a nearest_map(from, to): the first destination position showing each source position
// s = 0 .. from, i.e. ceil(s * to / from).
std::vector<uint32_t> first_of(uint32_t from, uint32_t to) {
  std::vector<uint32_t> first(from + 1);
  for (uint32_t s = 0; s <= from; ++s)
    first[s] = static_cast<uint32_t>((static_cast<uint64_t>(s) * to + from - 1) / from);
  return first;
}

// The runs of pixels [begin, end) in which a packed row differs from `old`, to the nearest
// sixteen pixels; false when the two rows are the same.
bool changed_runs(const uint8_t* now, const uint8_t* old, uint32_t width,
                  std::vector<std::pair<uint32_t, uint32_t>>* runs) {
  runs->clear();
  // Most rows of a display do not change at all: one comparison of the whole row settles them.
  if (std::memcmp(now, old, 3ull * width) == 0) return false;
  constexpr uint32_t kChunk = 16;  // pixels, six words
  for (uint32_t x = 0; x < width; x += kChunk) {
    const uint32_t n = std::min(kChunk, width - x);
    bool differs;
    if (n == kChunk) {
      uint64_t diff = 0;
      for (uint32_t w = 0; w < 6; ++w) {
        uint64_t a, b;
        std::memcpy(&a, now + 3 * x + 8 * w, 8);
        std::memcpy(&b, old + 3 * x + 8 * w, 8);
        diff |= a ^ b;
      }
      differs = diff != 0;
    } else {
      differs = std::memcmp(now + 3 * x, old + 3 * x, 3 * n) != 0;
    }
    if (!differs) continue;
    if (!runs->empty() && runs->back().second == x)
      runs->back().second = x + n;
    else
      runs->emplace_back(x, x + n);
  }
  return true;
}

// Nearest-neighbour scaling of source pixels [begin, end) of packed row `s` into the
// destination pixels that show them, [xfirst[begin], xfirst[end]) of row `d`.
void scale_row(const uint8_t* s, uint8_t* d, uint32_t in_width, uint32_t out_width,
               const std::vector<uint32_t>& xmap, const std::vector<uint32_t>& xfirst,
               uint32_t begin, uint32_t end) {
  if (in_width == out_width) {
    if (d != s) std::memcpy(d + 3ull * begin, s + 3ull * begin, 3ull * (end - begin));
    return;
  }
  if (out_width == 3 * in_width) {
    // The display canvas: each pixel three times, one 8-byte and one 2-byte store.
    const uint32_t pixels = end - begin;
    s += 3ull * begin;
    d += 9ull * begin;
    uint32_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (has_ssse3()) {
      x = triple_pixels_ssse3(s, d, pixels);
      s += 3 * x;
      d += 9 * x;
    }
#endif
    for (; x < pixels; ++x, s += 3, d += 9) {
      const uint64_t p = uint64_t{s[0]} | uint64_t{s[1]} << 8 | uint64_t{s[2]} << 16;
      const uint64_t three = p | p << 24 | p << 48;
      std::memcpy(d, &three, 8);
      std::memcpy(d + 7, s + 1, 2);
    }
    return;
  }
  for (uint32_t x = xfirst[begin]; x < xfirst[end]; ++x) {
    const uint8_t* p = s + 3 * xmap[x];
    uint8_t* q = d + 3ull * x;
    q[0] = p[0];
    q[1] = p[1];
    q[2] = p[2];
  }
}

// ---- Copies of a whole picture ----

// A rectangle of one plane: rows and bytes, from the plane's first byte.
struct PlaneRect {
  uint32_t row = 0, column = 0;  // first row; first byte in the row
  uint32_t rows = 0, bytes = 0;
};

// What a same-size copy left in its destination: the source's pixels everywhere except the
// rectangles this image processor wrote into the destination since. Valid while neither
// allocation was written by anything else (their write generations are the ones noted), so
// a copy of the same unchanged source needs to restore only those rectangles. This is the
// overview's case: every cycle copies the unchanging background into a pooled image whose
// last use differs from the background only in the video tiles.
struct CopyRecord {
  uint64_t dst[2] = {0, 0}, src[2] = {0, 0};  // card addresses of the planes
  size_t dst_stride[2] = {0, 0}, src_stride[2] = {0, 0};
  uint32_t width = 0, height = 0;               // luma pixels
  uint64_t dst_generation[2] = {0, 0};          // of each destination plane's allocation
  uint64_t src_generation[2] = {0, 0};          // of each source plane's allocation
  std::vector<std::array<PlaneRect, 2>> dirty;  // written since, luma and chroma
};

class CopyRecords {
 public:
  // The record of the copy that last filled exactly these destination planes, if any.
  bool find(const uint64_t dst[2], CopyRecord* record) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CopyRecord& r : records_) {
      if (r.dst[0] == dst[0] && r.dst[1] == dst[1]) {
        *record = r;
        return true;
      }
    }
    return false;
  }

  // Keeps `record` in place of any record for the same destination, dropping records whose
  // destination is gone; beyond kCapacity the oldest goes.
  void store(CopyRecord record) {
    std::lock_guard<std::mutex> lock(mutex_);
    CardMemory& memory = CardMemory::instance();
    for (auto it = records_.begin(); it != records_.end();) {
      const bool same = it->dst[0] == record.dst[0] && it->dst[1] == record.dst[1];
      it = same || memory.generation(it->dst[0]) == 0 ? records_.erase(it) : ++it;
    }
    records_.push_back(std::move(record));
    if (records_.size() > kCapacity) records_.erase(records_.begin());
  }

  // Notes that `rect` of the planes starting at `dst` was written, taking the destination's
  // generations from `before` to `after`. A record whose destination holds the rectangle
  // keeps it as dirty; one whose destination was written otherwise meanwhile is dropped.
  void note_write(const uint64_t dst[2], const size_t stride[2],
                  const std::array<PlaneRect, 2>& rect, const uint64_t before[2],
                  const uint64_t after[2]) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      CopyRecord& r = *it;
      const uint32_t rows[2] = {r.height, (r.height + 1) / 2};
      bool inside = true;
      std::array<PlaneRect, 2> local = rect;
      for (int p = 0; p < 2 && inside; ++p) {
        const uint64_t extent = r.dst_stride[p] * rows[p];
        if (dst[p] < r.dst[p] || dst[p] - r.dst[p] >= extent || stride[p] != r.dst_stride[p]) {
          inside = false;
          break;
        }
        const uint64_t offset = dst[p] - r.dst[p];
        local[p].row = static_cast<uint32_t>(offset / r.dst_stride[p]) + rect[p].row;
        local[p].column = static_cast<uint32_t>(offset % r.dst_stride[p]) + rect[p].column;
        inside = local[p].row + local[p].rows <= rows[p] &&
                 local[p].column + local[p].bytes <= r.dst_stride[p];
      }
      if (!inside) continue;
      if (r.dst_generation[0] != before[0] || r.dst_generation[1] != before[1] ||
          r.dirty.size() >= kMaxDirty) {
        records_.erase(it);
        return;
      }
      r.dirty.push_back(local);
      r.dst_generation[0] = after[0];
      r.dst_generation[1] = after[1];
      return;
    }
  }

 private:
  static constexpr size_t kCapacity = 64;  // pooled destinations of six channels and overview
  static constexpr size_t kMaxDirty = 16;  // six tiles, with room for repeats
  mutable std::mutex mutex_;               // guards records_
  std::vector<CopyRecord> records_;        // oldest first
};

CopyRecords& copy_records() {
  static CopyRecords* records = new CopyRecords();  // never destroyed
  return *records;
}

// The write generations of the allocations holding two planes.
void generations_of(const uint64_t address[2], uint64_t out[2]) {
  CardMemory& memory = CardMemory::instance();
  out[0] = memory.generation(address[0]);
  out[1] = memory.generation(address[1]);
}

// ---- Provenance of upscaled overlays ----

// The source of an upscale, as CropResizeVgp copied it, and how it differs from the source of
// the upscale before it into the same image.
struct SourceCopy {
  std::vector<uint8_t> pixels;       // source rows, packed without gaps
  std::vector<uint8_t> changed;      // per source row: 1 unless it equals the earlier source's
  uint64_t previous_generation = 0;  // the image content the rows were compared with; 0: none
};

// What CropResizeVgp last wrote into an image: a nearest-neighbour scaling of `source`. The
// record keeps its own copy of the (small) source, so it stays usable whatever happens to the
// source image afterwards; it describes the image only while the image's write generation is
// the one the upscale produced.
struct Provenance {
  uint64_t generation = 0;         // the image's write generation that the upscale produced
  uint32_t width = 0, height = 0;  // the image as written
  uint32_t stride = 0;
  bool rgb = false;
  uint32_t source_width = 0, source_height = 0;
  std::shared_ptr<const SourceCopy> source;
};

class Provenances {
 public:
  // Records (or, with no pixels, forgets) what `address` holds; drops records of images
  // written or freed since, so only live upscaled overlays keep a source copy.
  void record(uint64_t address, const Provenance& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    CardMemory& memory = CardMemory::instance();
    for (auto it = entries_.begin(); it != entries_.end();)
      it = memory.generation(it->first) != it->second.generation ? entries_.erase(it) : ++it;
    if (p.source)
      entries_[address] = p;
    else
      entries_.erase(address);
  }

  bool find(uint64_t address, Provenance* p) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    *p = it->second;
    return true;
  }

  // As find, and forgets the record: the caller is about to write the image.
  bool take(uint64_t address, Provenance* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return false;
    *p = std::move(it->second);
    entries_.erase(it);
    return true;
  }

 private:
  mutable std::mutex mutex_;                          // guards entries_
  std::unordered_map<uint64_t, Provenance> entries_;  // by destination card address
};

Provenances& provenances() {
  static Provenances* table = new Provenances();  // never destroyed
  return *table;
}

// ---- Blending ----

// out = (video * (256 - a) + overlay * a + 128) / 256, with a in 0..256. Every intermediate
// fits in 16 bits (the weights sum to 256), which lets the compiler use 16-bit vector lanes.
inline void blend_bytes(uint8_t* video, const uint8_t* overlay, uint32_t count, uint16_t a) {
  const uint16_t keep = static_cast<uint16_t>(256 - a);
  for (uint32_t i = 0; i < count; ++i) {
    video[i] =
        static_cast<uint8_t>(static_cast<uint16_t>(video[i] * keep + overlay[i] * a + 128) >> 8);
  }
}

struct Run {
  uint32_t row;     // overlay row (luma) or chroma row
  uint32_t x;       // first pixel (luma) or first 2x2 block (chroma)
  uint32_t length;  // pixels or blocks
  uint32_t offset;  // index of the run's first value in its value array
};

struct PartialBlock {
  uint32_t row;   // chroma row
  uint32_t x;     // block column
  uint8_t u, v;   // chroma of the drawn pixels' mean colour
  uint8_t drawn;  // 1..3 pixels of the block drawn
};

struct OverlayIdentity {
  uint64_t address = 0;     // card address of the overlay pixels
  uint64_t generation = 0;  // write generation of their allocation when prepared
  uint32_t width = 0, height = 0, stride = 0;
  int32_t format = 0;
  bool key_on = false;
  uint32_t key = 0;  // bytes blue, green, red

  bool operator==(const OverlayIdentity& o) const {
    return address == o.address && generation == o.generation && width == o.width &&
           height == o.height && stride == o.stride && format == o.format && key_on == o.key_on &&
           (!key_on || key == o.key);
  }
};

struct PreparedOverlay {
  OverlayIdentity identity;
  std::vector<Run> luma_runs;         // drawn pixels, row by row, left to right
  std::vector<uint8_t> luma;          // their Y values
  std::vector<Run> chroma_runs;       // fully drawn blocks, row by row
  std::vector<uint8_t> chroma;        // their U, V pairs
  std::vector<PartialBlock> partial;  // partly drawn blocks
  // Where each row's entries begin, one more entry for the end: luma runs by overlay row,
  // chroma runs and partial blocks by chroma row. They let a later content of the overlay take
  // over the rows that did not change.
  std::vector<uint32_t> luma_row_start, chroma_row_start, partial_row_start;
};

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
  if (provenances().find(id.address, &p) && p.generation == id.generation &&
      p.width == view.width && p.height == view.height && p.stride == view.stride &&
      p.rgb == view.rgb) {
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

// Prepares `view` into `prepared`, whose vectors keep their capacity from an earlier content:
// an overlay re-prepared after every AI result then allocates nothing, and faults pages in only
// where its content outgrows what release_unused left of the last one. `old` (may be null) is
// the same overlay prepared from an earlier content.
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

// Prepared overlays by card address. Entries whose allocation is gone are dropped when a new
// entry comes in; beyond kCapacity the least recently used goes.
class PreparedCache {
 public:
  std::shared_ptr<const PreparedOverlay> get(const OverlayIdentity& id, const PackedView& view) {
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
    if (old && old.use_count() == 1 && spares_.size() < kCapacity)
      spares_.push_back(std::move(old));
    return fresh;
  }

 private:
  static constexpr size_t kCapacity = 96;  // a few overlays per channel role, six channels
  std::mutex mutex_;                       // guards entries_ and spares_
  std::list<std::shared_ptr<PreparedOverlay>> entries_;  // most recently used first
  // Unused, their vectors' capacity kept for the next content of the same overlay; at most one
  // per overlay.
  std::vector<std::shared_ptr<PreparedOverlay>> spares_;
};

PreparedCache& prepared_cache() {
  static PreparedCache* cache = new PreparedCache();  // never destroyed
  return *cache;
}

// Blends a prepared overlay placed at (dx, dy) (both even) onto the frame, clipped to it.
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

}  // namespace
}  // namespace softcard

using softcard::CardMemory;

extern "C" {

// The attributes carry nothing the software card uses.
int32_t QZCL_IVPS_CropResizeVpp(const QZCL_VIDEO_FRAME_T* src, const QZCL_VIDEO_FRAME_T* dst,
                                const QZCL_IVPS_ATTR_T* attr) {
  return softcard::guarded([&]() -> int32_t {
    if (!softcard::has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
    if (src == nullptr || dst == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
    if (softcard::fault("ivps.resize")) return QZCLRT_ERR_INJECTED;
    softcard::Nv12View in, out;
    if (!softcard::resolve_nv12(*src, &in) || !softcard::resolve_nv12(*dst, &out))
      return QZCLRT_ERR_BAD_ADDRESS;

    CardMemory& memory = CardMemory::instance();
    const uint64_t dst_planes[2] = {dst->phys_addr[0], dst->phys_addr[1]};
    const uint64_t src_planes[2] = {src->phys_addr[0], src->phys_addr[1]};
    uint64_t before[2], after[2];
    softcard::generations_of(dst_planes, before);
    const bool in_place = in.y == out.y && in.uv == out.uv;
    if (in.width == out.width && in.height == out.height && !in_place) {
      // A copy. When the destination still holds an earlier copy of this unchanged source
      // apart from a few rectangles, only those are copied again.
      softcard::CopyRecord record;
      uint64_t source_now[2];
      softcard::generations_of(src_planes, source_now);
      const bool known =
          softcard::copy_records().find(dst_planes, &record) && record.src[0] == src_planes[0] &&
          record.src[1] == src_planes[1] && record.src_generation[0] == source_now[0] &&
          record.src_generation[1] == source_now[1] && record.dst_generation[0] == before[0] &&
          record.dst_generation[1] == before[1] && record.width == in.width &&
          record.height == in.height && record.src_stride[0] == in.y_stride &&
          record.src_stride[1] == in.uv_stride && record.dst_stride[0] == out.y_stride &&
          record.dst_stride[1] == out.uv_stride;
      if (known) {
        for (const auto& rect : record.dirty) {
          const softcard::PlaneRect& y = rect[0];
          const softcard::PlaneRect& uv = rect[1];
          softcard::copy_rows(in.y + y.row * in.y_stride + y.column, in.y_stride,
                              out.y + y.row * out.y_stride + y.column, out.y_stride, y.bytes,
                              y.rows);
          softcard::copy_rows(in.uv + uv.row * in.uv_stride + uv.column, in.uv_stride,
                              out.uv + uv.row * out.uv_stride + uv.column, out.uv_stride, uv.bytes,
                              uv.rows);
        }
      } else {
        softcard::copy_rows(in.y, in.y_stride, out.y, out.y_stride, in.width, in.height);
        softcard::copy_rows(in.uv, in.uv_stride, out.uv, out.uv_stride, 2ull * in.chroma_width,
                            in.chroma_height);
      }
      memory.mark_written(dst_planes[0]);
      memory.mark_written(dst_planes[1]);
      record = softcard::CopyRecord{};
      for (int p = 0; p < 2; ++p) {
        record.dst[p] = dst_planes[p];
        record.src[p] = src_planes[p];
        record.src_generation[p] = source_now[p];
      }
      record.dst_stride[0] = out.y_stride;
      record.dst_stride[1] = out.uv_stride;
      record.src_stride[0] = in.y_stride;
      record.src_stride[1] = in.uv_stride;
      record.width = in.width;
      record.height = in.height;
      softcard::generations_of(dst_planes, record.dst_generation);
      softcard::copy_records().store(std::move(record));
      return 0;
    }

    if (in.width == out.width && in.height == out.height) {
      softcard::copy_rows(in.y, in.y_stride, out.y, out.y_stride, in.width, in.height);
      softcard::copy_rows(in.uv, in.uv_stride, out.uv, out.uv_stride, 2ull * in.chroma_width,
                          in.chroma_height);
    } else {
      const cv::Mat src_y(in.height, in.width, CV_8UC1, in.y, in.y_stride);
      cv::Mat dst_y(out.height, out.width, CV_8UC1, out.y, out.y_stride);
      softcard::scale_plane(src_y, dst_y, 1);
      const cv::Mat src_uv(in.chroma_height, in.chroma_width, CV_8UC2, in.uv, in.uv_stride);
      cv::Mat dst_uv(out.chroma_height, out.chroma_width, CV_8UC2, out.uv, out.uv_stride);
      softcard::scale_plane(src_uv, dst_uv, 2);
    }
    memory.mark_written(dst_planes[0]);
    memory.mark_written(dst_planes[1]);
    // A rectangle written into an earlier copy (an overview tile) is what the next copy into
    // the same picture has to restore.
    const size_t strides[2] = {out.y_stride, out.uv_stride};
    std::array<softcard::PlaneRect, 2> rect;
    rect[0] = {0, 0, out.height, out.width};
    rect[1] = {0, 0, out.chroma_height, 2 * out.chroma_width};
    softcard::generations_of(dst_planes, after);
    softcard::copy_records().note_write(dst_planes, strides, rect, before, after);
    return 0;
  });
}

// Nearest-neighbour scaling: the overlays scaled here are drawings on a colour-keyed black
// canvas, and interpolating would smear every line into a fringe of dim, not-quite-key pixels.
// The attributes carry nothing the software card uses.
int32_t QZCL_IVPS_CropResizeVgp(const QZCL_VIDEO_FRAME_T* src, const QZCL_VIDEO_FRAME_T* dst,
                                const QZCL_IVPS_ATTR_T* attr) {
  return softcard::guarded([&]() -> int32_t {
    if (!softcard::has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
    if (src == nullptr || dst == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
    if (softcard::fault("ivps.upscale")) return QZCLRT_ERR_INJECTED;
    CardMemory& memory = CardMemory::instance();
    softcard::PackedView in, out;
    if (!softcard::resolve_packed(src->phys_addr[0], src->format, src->width, src->height,
                                  src->stride[0], &in) ||
        !softcard::resolve_packed(dst->phys_addr[0], dst->format, dst->width, dst->height,
                                  dst->stride[0], &out))
      return QZCLRT_ERR_BAD_ADDRESS;
    if (in.rgb != out.rgb) return QZCLRT_ERR_BAD_ARGUMENT;
    const bool overlap =
        in.data < out.data + softcard::plane_extent(out.stride, 3ull * out.width, out.height) &&
        out.data < in.data + softcard::plane_extent(in.stride, 3ull * in.width, in.height);
    if (overlap && (in.data != out.data || in.width != out.width || in.height != out.height ||
                    in.stride != out.stride))
      return QZCLRT_ERR_BAD_ARGUMENT;

    // What the destination holds now, when it is still the last upscale of a picture of this
    // geometry: destination rows whose source row is unchanged keep their pixels. The AI draws
    // its display anew for every result but most of it (the black background, the title bar)
    // stays the same, so an upscale writes a fraction of the 6 MB picture.
    const bool upscale = in.width < out.width || in.height < out.height;
    softcard::Provenance previous;
    const bool have_previous =
        upscale && !overlap && softcard::provenances().take(dst->phys_addr[0], &previous) &&
        previous.generation == memory.generation(dst->phys_addr[0]) &&
        previous.width == out.width && previous.height == out.height &&
        previous.stride == out.stride && previous.rgb == out.rgb &&
        previous.source_width == in.width && previous.source_height == in.height;
    const size_t source_row_bytes = 3ull * in.width;
    // The new provenance copy reuses the previous one's memory when nobody else reads it.
    std::shared_ptr<softcard::SourceCopy> copy;
    const std::vector<uint8_t>* before = have_previous ? &previous.source->pixels : nullptr;
    if (upscale) {
      if (previous.source && previous.source.use_count() == 1 &&
          previous.source->pixels.size() == source_row_bytes * in.height) {
        std::atomic_thread_fence(std::memory_order_acquire);  // readers' releases come first
        copy = std::const_pointer_cast<softcard::SourceCopy>(previous.source);
      } else {
        copy = std::make_shared<softcard::SourceCopy>();
        copy->pixels.reserve(source_row_bytes * in.height);
        for (uint32_t y = 0; y < in.height; ++y)
          copy->pixels.insert(copy->pixels.end(), in.data + y * in.stride,
                              in.data + y * in.stride + source_row_bytes);
      }
      copy->changed.assign(in.height, 1);
      copy->previous_generation = have_previous ? previous.generation : 0;
    }

    // Each destination row is gathered once; rows that repeat a source row are copies. Against
    // the previous source, only the runs of pixels that changed in a row are written: a box
    // that moved, a number that counted on, leave the rest of the row as it was.
    const std::vector<uint32_t> xmap = softcard::nearest_map(in.width, out.width);
    const std::vector<uint32_t> ymap = softcard::nearest_map(in.height, out.height);
    const std::vector<uint32_t> xfirst = softcard::first_of(in.width, out.width);
    bool fresh_row = true;  // the destination row above was written by this call
    // The provenance copy taken over from the previous upscale holds the old rows until the
    // changed runs are copied into it.
    const bool update_copy = copy && copy.get() == previous.source.get();
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // source pixels written in this source row
    for (uint32_t y = 0; y < out.height; ++y) {
      uint8_t* d = out.data + y * out.stride;
      const uint8_t* s = in.data + ymap[y] * in.stride;
      if (y > 0 && ymap[y] == ymap[y - 1]) {
        if (fresh_row) {
          for (const auto& [begin, end] : runs) {
            const size_t from = 3ull * xfirst[begin], to = 3ull * xfirst[end];
            std::memcpy(d + from, d - out.stride + from, to - from);
          }
        }
        continue;
      }
      if (before == nullptr) {
        runs.assign(1, {0, in.width});
      } else if (!softcard::changed_runs(s, before->data() + ymap[y] * source_row_bytes, in.width,
                                         &runs)) {
        fresh_row = false;
        copy->changed[ymap[y]] = 0;
        continue;
      }
      fresh_row = true;
      for (const auto& [begin, end] : runs) {
        if (update_copy)
          std::memcpy(copy->pixels.data() + ymap[y] * source_row_bytes + 3ull * begin,
                      s + 3ull * begin, 3ull * (end - begin));
        softcard::scale_row(s, d, in.width, out.width, xmap, xfirst, begin, end);
      }
    }

    softcard::Provenance p;
    p.generation = memory.mark_written(dst->phys_addr[0]);
    if (upscale) {
      // Blending this overlay will read the small source instead (see the top of the file).
      p.width = out.width;
      p.height = out.height;
      p.stride = static_cast<uint32_t>(out.stride);
      p.rgb = out.rgb;
      p.source_width = in.width;
      p.source_height = in.height;
      p.source = std::move(copy);
    }
    softcard::provenances().record(dst->phys_addr[0], p);
    return 0;
  });
}

int32_t QZCL_IVPS_AlphaBlendingV3Vgp(const QZCL_VIDEO_FRAME_T* src,
                                     const QZCL_IVPS_OVERLAY_T* overlay,
                                     const QZCL_VIDEO_FRAME_T* dst) {
  return softcard::guarded([&]() -> int32_t {
    if (!softcard::has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
    if (src == nullptr || overlay == nullptr || dst == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
    if (softcard::fault("ivps.blend")) return QZCLRT_ERR_INJECTED;
    if (overlay->count != 1 || overlay->dst_x < 0 || overlay->dst_y < 0 ||
        overlay->dst_x % 2 != 0 || overlay->dst_y % 2 != 0)
      return QZCLRT_ERR_BAD_ARGUMENT;
    softcard::Nv12View frame;
    softcard::PackedView pixels;
    if (!softcard::resolve_nv12(*dst, &frame) ||
        !softcard::resolve_packed(overlay->phys_addr, overlay->format, overlay->width,
                                  overlay->height, overlay->stride, &pixels))
      return QZCLRT_ERR_BAD_ADDRESS;

    // A separate source is first copied into the destination; then the blend is in place.
    if (src->phys_addr[0] != dst->phys_addr[0] || src->phys_addr[1] != dst->phys_addr[1]) {
      softcard::Nv12View in;
      if (!softcard::resolve_nv12(*src, &in)) return QZCLRT_ERR_BAD_ADDRESS;
      if (in.width != frame.width || in.height != frame.height) return QZCLRT_ERR_BAD_ARGUMENT;
      softcard::copy_rows(in.y, in.y_stride, frame.y, frame.y_stride, in.width, in.height);
      softcard::copy_rows(in.uv, in.uv_stride, frame.uv, frame.uv_stride, 2ull * in.chroma_width,
                          in.chroma_height);
    }

    CardMemory& memory = CardMemory::instance();
    if (overlay->alpha != 0) {
      softcard::OverlayIdentity id;
      id.address = overlay->phys_addr;
      id.generation = memory.generation(overlay->phys_addr);
      id.width = overlay->width;
      id.height = overlay->height;
      id.stride = overlay->stride;
      id.format = overlay->format;
      id.key_on = overlay->color_key_on != 0;
      id.key = overlay->color_key & 0xFFFFFF;
      const auto prepared = softcard::prepared_cache().get(id, pixels);
      // 0..255 onto 0..256, so that 255 replaces the video outright.
      const uint16_t a = static_cast<uint16_t>(overlay->alpha + (overlay->alpha >> 7));
      softcard::apply(*prepared, frame, static_cast<uint32_t>(overlay->dst_x),
                      static_cast<uint32_t>(overlay->dst_y), a);
    }
    memory.mark_written(dst->phys_addr[0]);
    memory.mark_written(dst->phys_addr[1]);
    return 0;
  });
}

}  // extern "C"
