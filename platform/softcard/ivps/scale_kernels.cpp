#include "ivps/scale_kernels.h"

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "ivps/scale_kernels_x86.h"

namespace softcard::ivps {
namespace {

// OpenCV writes into a header over card memory only if the header already has the size and
// type it wants, which the callers guarantee; the check keeps a mistake from going unnoticed.
void resize_into(const cv::Mat& src, cv::Mat& dst, int interpolation) {
  uint8_t* const before = dst.data;
  cv::resize(src, dst, dst.size(), 0, 0, interpolation);
  CV_Assert(dst.data == before);
}

#if defined(__x86_64__) || defined(__i386__)
// Whether the processor has the byte shuffles of the x86 paths.
bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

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
      const uint32_t done = x86::sum_thirds_ssse3(c, d, dst_w * channels, channels) / channels;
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
      x = x86::triple_pixels_ssse3(s, d, pixels);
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

}  // namespace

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

void copy_picture(const Nv12View& in, const Nv12View& out) {
  copy_rows(in.y, in.y_stride, out.y, out.y_stride, in.width, in.height);
  copy_rows(in.uv, in.uv_stride, out.uv, out.uv_stride, 2ull * in.chroma_width, in.chroma_height);
}

void scale_nv12(const Nv12View& in, const Nv12View& out) {
  const cv::Mat src_y(in.height, in.width, CV_8UC1, in.y, in.y_stride);
  cv::Mat dst_y(out.height, out.width, CV_8UC1, out.y, out.y_stride);
  scale_plane(src_y, dst_y, 1);
  const cv::Mat src_uv(in.chroma_height, in.chroma_width, CV_8UC2, in.uv, in.uv_stride);
  cv::Mat dst_uv(out.chroma_height, out.chroma_width, CV_8UC2, out.uv, out.uv_stride);
  scale_plane(src_uv, dst_uv, 2);
}

void scale_nearest(const PackedView& in, const PackedView& out, const uint8_t* old,
                   uint8_t* changed, uint8_t* keep) {
  const size_t source_row_bytes = 3ull * in.width;
  // Against the old source, only the runs of pixels that changed in a row are written: a box
  // that moved, a number that counted on, leave the rest of the row as it was.
  const std::vector<uint32_t> xmap = nearest_map(in.width, out.width);
  const std::vector<uint32_t> ymap = nearest_map(in.height, out.height);
  const std::vector<uint32_t> xfirst = first_of(in.width, out.width);
  bool fresh_row = true;  // the destination row above was written by this call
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
    if (old == nullptr) {
      runs.assign(1, {0, in.width});
    } else if (!changed_runs(s, old + ymap[y] * source_row_bytes, in.width, &runs)) {
      fresh_row = false;
      changed[ymap[y]] = 0;
      continue;
    }
    fresh_row = true;
    for (const auto& [begin, end] : runs) {
      if (keep != nullptr)
        std::memcpy(keep + ymap[y] * source_row_bytes + 3ull * begin, s + 3ull * begin,
                    3ull * (end - begin));
      scale_row(s, d, in.width, out.width, xmap, xfirst, begin, end);
    }
  }
}

std::vector<uint32_t> nearest_map(uint32_t from, uint32_t to) {
  std::vector<uint32_t> map(to);
  for (uint32_t i = 0; i < to; ++i)
    map[i] = static_cast<uint32_t>(static_cast<uint64_t>(i) * from / to);
  return map;
}

std::vector<uint32_t> first_of(uint32_t from, uint32_t to) {
  std::vector<uint32_t> first(from + 1);
  for (uint32_t s = 0; s <= from; ++s)
    first[s] = static_cast<uint32_t>((static_cast<uint64_t>(s) * to + from - 1) / from);
  return first;
}

}  // namespace softcard::ivps
