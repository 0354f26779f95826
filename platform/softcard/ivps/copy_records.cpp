/*
 * Keeps a short list of finished copies and decides from it whether a repeated copy can be reduced
 * to patching a few rectangles. A caller describes the copy with CopyRecord::of and tries restore;
 * store then files the finished copy with an empty dirty list, while note_write adds later writes
 * to that list. Write generations tie these steps together: a record counts just as long as the
 * generations noted in it match those of the copy being asked for. A mismatch costs a full copy,
 * not a wrong picture.
 */
#include "ivps/copy_records.h"

#include "ivps/scale_kernels.h"
#include "memory/card_memory.h"

namespace softcard::ivps {

CopyRecord CopyRecord::of(const uint64_t src[2], const Nv12View& in, const uint64_t dst[2],
                          const Nv12View& out, const uint64_t dst_generation[2]) {
  CopyRecord copy;
  for (int p = 0; p < 2; ++p) {
    copy.dst[p] = dst[p];
    copy.src[p] = src[p];
    copy.dst_generation[p] = dst_generation[p];
  }
  // The source's generations are read here, before pixels move, so a source write during the copy
  // leaves the record with an older number and the next restore refuses it.
  generations_of(src, copy.src_generation);
  copy.dst_stride[0] = out.y_stride;
  copy.dst_stride[1] = out.uv_stride;
  copy.src_stride[0] = in.y_stride;
  copy.src_stride[1] = in.uv_stride;
  copy.width = in.width;
  copy.height = in.height;
  return copy;
}

// Works on a private copy of the record, so the mutex is free again before pixels move. It leaves
// the dirty list as it is; that empties when store replaces the record.
bool CopyRecords::restore(const CopyRecord& copy, const Nv12View& in, const Nv12View& out) const {
  CopyRecord record;
  const bool known =
      find(copy.dst, &record) && record.src[0] == copy.src[0] && record.src[1] == copy.src[1] &&
      record.src_generation[0] == copy.src_generation[0] &&
      record.src_generation[1] == copy.src_generation[1] &&
      record.dst_generation[0] == copy.dst_generation[0] &&
      record.dst_generation[1] == copy.dst_generation[1] && record.width == copy.width &&
      record.height == copy.height && record.src_stride[0] == copy.src_stride[0] &&
      record.src_stride[1] == copy.src_stride[1] && record.dst_stride[0] == copy.dst_stride[0] &&
      record.dst_stride[1] == copy.dst_stride[1];
  if (!known) return false;
  for (const auto& rect : record.dirty) {
    const PlaneRect& y = rect[0];
    const PlaneRect& uv = rect[1];
    copy_rows(in.y + y.row * in.y_stride + y.column, in.y_stride,
              out.y + y.row * out.y_stride + y.column, out.y_stride, y.bytes, y.rows);
    copy_rows(in.uv + uv.row * in.uv_stride + uv.column, in.uv_stride,
              out.uv + uv.row * out.uv_stride + uv.column, out.uv_stride, uv.bytes, uv.rows);
  }
  return true;
}

void CopyRecords::store(CopyRecord copy) {
  // The copy has itself advanced the destination's generations, so the values that of() noted are
  // out of date and are replaced here.
  generations_of(copy.dst, copy.dst_generation);
  std::lock_guard<std::mutex> lock(mutex_);
  CardMemory& memory = CardMemory::instance();
  for (auto it = records_.begin(); it != records_.end();) {
    const bool same = it->dst[0] == copy.dst[0] && it->dst[1] == copy.dst[1];
    // A generation of 0 marks a destination that is gone. erase returns the next valid iterator,
    // so the loop steps forward in just the other branch.
    it = same || memory.generation(it->dst[0]) == 0 ? records_.erase(it) : ++it;
  }
  records_.push_back(std::move(copy));
  if (records_.size() > kCapacity) records_.erase(records_.begin());
}

void CopyRecords::note_write(const uint64_t dst[2], const Nv12View& written,
                             const uint64_t before[2]) {
  const size_t stride[2] = {written.y_stride, written.uv_stride};
  std::array<PlaneRect, 2> rect;
  rect[0] = {0, 0, written.height, written.width};
  // A chroma pair takes two bytes, so a tile 640 pixels wide has 320 pairs and again 640 bytes.
  rect[1] = {0, 0, written.chroma_height, 2 * written.chroma_width};
  uint64_t after[2];
  generations_of(dst, after);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    CopyRecord& r = *it;
    const uint32_t rows[2] = {r.height, (r.height + 1) / 2};
    bool inside = true;
    std::array<PlaneRect, 2> local = rect;
    for (int p = 0; p < 2 && inside; ++p) {
      const uint64_t extent = r.dst_stride[p] * rows[p];
      // The lower bound is tested first because the unsigned subtraction would wrap. Strides must
      // agree, or the offset could not be split into a row and a column.
      if (dst[p] < r.dst[p] || dst[p] - r.dst[p] >= extent || stride[p] != r.dst_stride[p]) {
        inside = false;
        break;
      }
      const uint64_t offset = dst[p] - r.dst[p];
      // With a stride of 1920, a tile at x = 640, y = 100 starts at offset 192640, which gives row
      // 100 and column 640; its chroma starts at 96640, row 50, column 640.
      local[p].row = static_cast<uint32_t>(offset / r.dst_stride[p]) + rect[p].row;
      local[p].column = static_cast<uint32_t>(offset % r.dst_stride[p]) + rect[p].column;
      inside = local[p].row + local[p].rows <= rows[p] &&
               local[p].column + local[p].bytes <= r.dst_stride[p];
    }
    if (!inside) continue;
    // Other generations than `before` mean a write that the list does not hold, so the record can
    // no longer tell what to restore. A 17th rectangle drops it too.
    if (r.dst_generation[0] != before[0] || r.dst_generation[1] != before[1] ||
        r.dirty.size() >= kMaxDirty) {
      records_.erase(it);
      // erase has invalidated the iterator, so the loop must not go on.
      return;
    }
    r.dirty.push_back(local);
    r.dst_generation[0] = after[0];
    r.dst_generation[1] = after[1];
    return;
  }
}

bool CopyRecords::find(const uint64_t dst[2], CopyRecord* record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const CopyRecord& r : records_) {
    if (r.dst[0] == dst[0] && r.dst[1] == dst[1]) {
      *record = r;
      return true;
    }
  }
  return false;
}

CopyRecords& copy_records() {
  static CopyRecords* records = new CopyRecords();  // never destroyed
  return *records;
}

void generations_of(const uint64_t address[2], uint64_t out[2]) {
  CardMemory& memory = CardMemory::instance();
  out[0] = memory.generation(address[0]);
  out[1] = memory.generation(address[1]);
}

}  // namespace softcard::ivps
