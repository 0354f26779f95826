// A plugin of the previous interface generation: the host must refuse it.
#include "qz_plugin.h"

extern "C" {
int32_t qz_plugin_get_api_version(void) { return 1; }
int32_t qz_plugin_init(const char*, int32_t, void** instance) {
  *instance = nullptr;
  return 0;
}
int32_t qz_plugin_infer(void*, const plugin_image_t*, plugin_result_t*) { return 0; }
int32_t qz_plugin_release_result(void*, plugin_result_t*) { return 0; }
int32_t qz_plugin_deinit(void*) { return 0; }
}
