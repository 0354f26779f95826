/* The card's image processor (IVPS): scaling and alpha blending of frame records on the card.
 *
 * Each function runs synchronously and returns 0 on success; the destination holds the result
 * on return. The calling thread must hold a current card context (qzcl runtime). Any thread
 * may call them, on different destinations at the same time.
 */
#ifndef QZCL_IVPS_H
#define QZCL_IVPS_H

#include <stddef.h>
#include <stdint.h>

#include "qzcl/qzcl_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scaling attributes (24 bytes). All zero asks for the default: whole source, each function's
 * own filter (area/bilinear for VPP, nearest for the VGP overlay path). */
typedef struct QZCL_IVPS_ATTR_T {
  int32_t interpolation; /* 0 default */
  int32_t reserved[5];
} QZCL_IVPS_ATTR_T;

/* Overlay format code of a packed 8-bit blue-green-red overlay image. */
#define QZCL_IVPS_OVERLAY_BGR888 165

/* One overlay to blend (80 bytes). */
typedef struct QZCL_IVPS_OVERLAY_T {
  uint32_t count;          /*  0: 1 */
  uint16_t width;          /*  4: overlay pixels */
  uint16_t height;         /*  6 */
  uint32_t stride;         /*  8: bytes per row of the overlay */
  int32_t format;          /* 12: QZCL_IVPS_OVERLAY_BGR888 */
  uint64_t phys_addr;      /* 16: card address of the overlay pixels */
  uint64_t reserved0;      /* 24 */
  int16_t dst_x;           /* 32: placement in the frame; 0, 0 = top-left */
  int16_t dst_y;           /* 34 */
  uint32_t reserved1;      /* 36 */
  uint8_t alpha;           /* 40: global alpha, 0 transparent .. 255 opaque */
  uint8_t reserved2[7];    /* 41 */
  uint16_t color_key_on;   /* 48: 1 = pixels at or below the key leave the video unchanged */
  uint8_t reserved3[6];    /* 50 */
  uint32_t color_key;      /* 56: bytes blue, green, red, 0 (little-endian 0x00RRGGBB) */
  uint8_t reserved4[20];   /* 60 */
} QZCL_IVPS_OVERLAY_T;

/* Scales the whole NV12 source into the destination record (which may describe a rectangle
 * inside a larger image: its addresses point at the rectangle, its strides stay the image's). */
int32_t QZCL_IVPS_CropResizeVpp(const QZCL_VIDEO_FRAME_T* src, const QZCL_VIDEO_FRAME_T* dst,
                                const QZCL_IVPS_ATTR_T* attr);

/* Scales a packed BGR (or RGB) source to fill a packed destination of the same format. */
int32_t QZCL_IVPS_CropResizeVgp(const QZCL_VIDEO_FRAME_T* src, const QZCL_VIDEO_FRAME_T* dst,
                                const QZCL_IVPS_ATTR_T* attr);

/* Blends one packed BGR overlay onto an NV12 frame: src and dst may be the same record, in
 * which case the blend happens in place. */
int32_t QZCL_IVPS_AlphaBlendingV3Vgp(const QZCL_VIDEO_FRAME_T* src,
                                     const QZCL_IVPS_OVERLAY_T* overlay,
                                     const QZCL_VIDEO_FRAME_T* dst);

#ifdef __cplusplus
static_assert(sizeof(QZCL_IVPS_ATTR_T) == 24, "attribute record is 24 bytes");
static_assert(sizeof(QZCL_IVPS_OVERLAY_T) == 80, "overlay record is 80 bytes");
static_assert(offsetof(QZCL_IVPS_OVERLAY_T, phys_addr) == 16, "phys_addr at 16");
static_assert(offsetof(QZCL_IVPS_OVERLAY_T, alpha) == 40, "alpha at 40");
static_assert(offsetof(QZCL_IVPS_OVERLAY_T, color_key_on) == 48, "color_key_on at 48");
static_assert(offsetof(QZCL_IVPS_OVERLAY_T, color_key) == 56, "color_key at 56");
}
#endif

#endif /* QZCL_IVPS_H */
