/* The card's frame record: the 232-byte header that describes one image to the card's image
 * processor and codecs. Every video SDK image carries one (reach it through
 * qzvsdk::common::internal::QzImageAccess); the image processor functions take copies of it,
 * possibly narrowed to a sub-rectangle of the image.
 *
 * Addresses are card (physical) addresses; the virtual addresses are host-visible mappings of
 * the same planes. Plain data, no thread affinity.
 */
#ifndef QZCL_FRAME_H
#define QZCL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QZCL_VIDEO_FRAME_T {
  uint32_t width;            /*   0: pixels */
  uint32_t height;           /*   4: pixels */
  int32_t format;            /*   8: pixel format code (1 NV12, 2 RGB, 3 BGR, 165 overlay BGR) */
  uint32_t flags;            /*  12: reserved, zero */
  uint32_t reserved0[4];     /*  16 */
  uint32_t stride[3];        /*  32: bytes per row of each plane */
  uint32_t reserved1[3];     /*  44 */
  uint64_t phys_addr[3];     /*  56: card address of each plane */
  uint64_t virt_addr[3];     /*  80: host-visible address of each plane (0 when unknown) */
  uint32_t block_id[3];      /* 104: memory block of each plane */
  uint32_t reserved2[15];    /* 116 */
  int16_t crop_x;            /* 176 */
  int16_t crop_y;            /* 178 */
  uint16_t crop_width;       /* 180: pixels of the valid picture */
  uint16_t crop_height;      /* 182 */
  uint32_t frame_index;      /* 184: frame number, low 32 bits */
  uint32_t reserved3;        /* 188 */
  uint64_t pts_us;           /* 192: presentation time, microseconds */
  uint64_t seq_num;          /* 200: frame number, 64 bits */
  uint64_t user_data[2];     /* 208 */
  uint32_t reserved4;        /* 224 */
  uint32_t frame_size;       /* 228: bytes of all planes */
} QZCL_VIDEO_FRAME_T;

#ifdef __cplusplus
static_assert(sizeof(QZCL_VIDEO_FRAME_T) == 232, "frame record is 232 bytes");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, stride) == 32, "stride at 32");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, phys_addr) == 56, "phys_addr at 56");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, virt_addr) == 80, "virt_addr at 80");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, crop_width) == 180, "crop_width at 180");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, frame_index) == 184, "frame_index at 184");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, pts_us) == 192, "pts_us at 192");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, seq_num) == 200, "seq_num at 200");
static_assert(offsetof(QZCL_VIDEO_FRAME_T, frame_size) == 228, "frame_size at 228");
}
#endif

#endif /* QZCL_FRAME_H */
