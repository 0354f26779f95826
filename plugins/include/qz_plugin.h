/* The inference plugin binary interface, version 2.
 *
 * A plugin is a shared library exporting the five functions below with C linkage. The host
 * loads it with dlopen, creates one instance per channel and calls that instance from the
 * channel's AI thread only; different channels call different instances concurrently, so a
 * plugin must not share mutable state between instances without its own locking.
 *
 * Records are little-endian and laid out exactly as written here; their sizes are checked at
 * compile time so that host and plugin agree byte for byte.
 */
#ifndef QZ_PLUGIN_H
#define QZ_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZ_PLUGIN_API_VERSION 2

/* Description of one card image handed to qz_plugin_infer (112 bytes, zero-filled).
 * Planes the image does not have keep zero entries. For NV12, plane 0 is luma and plane 1 the
 * interleaved U/V plane; virt_addr gives host-readable addresses of the planes. */
typedef struct plugin_image_t {
  int32_t format;        /* pixel format code: 1 NV12, 2 packed RGB, 3 packed BGR */
  uint32_t width;        /* pixels */
  uint32_t height;       /* pixels */
  uint32_t reserved;     /* zero */
  uint64_t plane_count;  /* at most 3 */
  uint64_t stride[3];    /* bytes per row of each plane */
  uint64_t phys_addr[3]; /* card address of each plane */
  void* virt_addr[3];    /* host-visible address of each plane */
  uint32_t block_id[3];  /* memory block of each plane */
  int32_t tag;           /* always 4 */
} plugin_image_t;

/* One detection, the same 32 bytes as the host's detection record. Boxes are in pixels of the
 * analysed frame; track_id is -1 when the plugin does not track. */
typedef struct plugin_detection_t {
  float x1, y1, x2, y2;
  float score;
  int32_t class_id;
  int64_t track_id;
} plugin_detection_t;

/* Result of one inference. The array belongs to the plugin and stays valid until
 * qz_plugin_release_result is called for it. Zeroed by the host before every infer. At most
 * 4096 records; a larger count, or a non-zero count without an array, ends the channel with an
 * error (the result is still released). */
typedef struct plugin_result_t {
  plugin_detection_t* items;
  uint64_t count;
} plugin_result_t;

/* Must return QZ_PLUGIN_API_VERSION. */
int32_t qz_plugin_get_api_version(void);
/* options: the channel's "plugin_options" as compact JSON text ("null" when absent).
 * flags: always 0. Writes an instance handle to *instance; returns 0 on success. */
int32_t qz_plugin_init(const char* options, int32_t flags, void** instance);
/* Analyses one frame; returns 0 on success. The host calls release_result afterwards, also on
 * failure. */
int32_t qz_plugin_infer(void* instance, const plugin_image_t* image, plugin_result_t* result);
int32_t qz_plugin_release_result(void* instance, plugin_result_t* result);
int32_t qz_plugin_deinit(void* instance);

#ifdef __cplusplus
static_assert(sizeof(plugin_image_t) == 112, "plugin_image_t is 112 bytes");
static_assert(sizeof(plugin_detection_t) == 32, "plugin_detection_t is 32 bytes");
static_assert(sizeof(plugin_result_t) == 16, "plugin_result_t is 16 bytes");
}
#endif

#endif /* QZ_PLUGIN_H */
