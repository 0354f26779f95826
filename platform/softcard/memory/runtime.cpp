// Card runtime: devices, per-thread contexts and card/host memory on top of CardMemory.
#include "memory/runtime.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "faults/faults.h"
#include "memory/card_memory.h"
#include "qzcl/qzcl_rt.h"

namespace softcard {
namespace {

// Context handles are tagged ids, never reused, so a handle destroyed on one thread can never
// come back to life as somebody else's context on another.
constexpr uintptr_t kContextTag = 0x00C0'0000'0000'0000ull;
// Card allocations start on page boundaries, as on the card.
constexpr size_t kCardAlignment = 4096;

struct Contexts {
  std::mutex mutex;                               // guards everything below
  std::unordered_map<uint64_t, int32_t> devices;  // live context id -> its device
  uint64_t next_id = 1;                           // id of the next context
};

Contexts& contexts() {
  static Contexts* state = new Contexts();  // never destroyed: threads may end after exit
  return *state;
}

thread_local uint64_t t_context = 0;  // current context of this thread, 0 for none
thread_local int32_t t_device = -1;   // device chosen with qzclrtSetDevice

// Host memory handed out by qzclrtMallocHost, so that qzclrtFreeHost can refuse anything else.
struct HostBlocks {
  std::mutex mutex;        // guards blocks
  std::set<void*> blocks;  // live host blocks
};

HostBlocks& host_blocks() {
  static HostBlocks* state = new HostBlocks();
  return *state;
}

uint64_t context_id(qzclrtContext context) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(context);
  return (value & kContextTag) == kContextTag ? value & ~kContextTag : 0;
}

bool valid_device(int32_t device) {
  return device >= 0 && static_cast<uint32_t>(device) < device_count();
}

uint64_t card(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// A "host" pointer that is really a card address would crash the copy; refuse it instead.
bool is_card_address(const void* pointer) {
  return CardMemory::instance().resolve(card(pointer), 0) != nullptr;
}

int32_t card_malloc(void** dev_ptr, uint64_t size, const char* name) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  if (dev_ptr == nullptr || size == 0) return QZCLRT_ERR_BAD_ARGUMENT;
  if (fault("memory.alloc")) return QZCLRT_ERR_INJECTED;
  const uint64_t address = CardMemory::instance().allocate(size, kCardAlignment, name);
  if (address == 0) return QZCLRT_ERR_NO_MEMORY;
  *dev_ptr = reinterpret_cast<void*>(address);
  return 0;
}

}  // namespace

bool has_current_context() {
  if (t_context == 0) return false;
  Contexts& state = contexts();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.devices.count(t_context) != 0;
}

int32_t current_device() {
  if (t_context == 0) return -1;
  Contexts& state = contexts();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.devices.find(t_context);
  return it == state.devices.end() ? -1 : it->second;
}

uint32_t device_count() {
  const char* env = std::getenv("QZSOFT_DEVICES");
  if (env == nullptr || *env == '\0') return 1;
  char* end = nullptr;
  const long count = std::strtol(env, &end, 10);
  if (*end != '\0' || count < 0 || count > QZCLRT_MAX_DEVICES) return 1;
  return static_cast<uint32_t>(count);
}

}  // namespace softcard

using softcard::CardMemory;
using softcard::fault;
using softcard::has_current_context;

extern "C" {

int32_t qzclInit(const char* config) { return 0; }
int32_t qzclFinalize(void) { return 0; }

int32_t qzclrtGetDeviceList(qzclrtDeviceList* list) {
  if (list == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  if (fault("device.list")) return QZCLRT_ERR_INJECTED;
  std::memset(list, 0, sizeof(*list));
  list->count = softcard::device_count();
  for (uint32_t i = 0; i < list->count; ++i) list->devices[i] = static_cast<int32_t>(i);
  return 0;
}

int32_t qzclrtSetDevice(int32_t device_id) {
  if (!softcard::valid_device(device_id)) return QZCLRT_ERR_BAD_DEVICE;
  softcard::t_device = device_id;
  return 0;
}

int32_t qzclrtCreateContext(qzclrtContext* context, int32_t device_id) {
  if (context == nullptr) return QZCLRT_ERR_BAD_ARGUMENT;
  if (!softcard::valid_device(device_id)) return QZCLRT_ERR_BAD_DEVICE;
  if (fault("context.create")) return QZCLRT_ERR_INJECTED;
  softcard::Contexts& state = softcard::contexts();
  std::lock_guard<std::mutex> lock(state.mutex);
  const uint64_t id = state.next_id++;
  state.devices[id] = device_id;
  *context = reinterpret_cast<qzclrtContext>(softcard::kContextTag | id);
  return 0;
}

int32_t qzclrtDestroyContext(qzclrtContext context) {
  const uint64_t id = softcard::context_id(context);
  softcard::Contexts& state = softcard::contexts();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (id == 0 || state.devices.erase(id) == 0) return QZCLRT_ERR_BAD_ARGUMENT;
  if (softcard::t_context == id) softcard::t_context = 0;
  return 0;
}

int32_t qzclrtSetCurrentContext(qzclrtContext context) {
  if (context == nullptr) {  // detaches the thread from its context
    softcard::t_context = 0;
    return 0;
  }
  const uint64_t id = softcard::context_id(context);
  softcard::Contexts& state = softcard::contexts();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (id == 0 || state.devices.count(id) == 0) return QZCLRT_ERR_BAD_ARGUMENT;
  softcard::t_context = id;
  return 0;
}

int32_t qzclrtMalloc(void** dev_ptr, uint64_t size, int32_t policy) {
  return softcard::card_malloc(dev_ptr, size, "qzclrtMalloc");
}

// The software card has no caches: cached memory is plain card memory, and flush/invalidate
// only check the range.
int32_t qzclrtMallocCached(void** dev_ptr, uint64_t size, int32_t policy) {
  return softcard::card_malloc(dev_ptr, size, "qzclrtMallocCached");
}

int32_t qzclrtFree(void* dev_ptr) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  return CardMemory::instance().release(softcard::card(dev_ptr)) ? 0 : QZCLRT_ERR_BAD_ADDRESS;
}

int32_t qzclrtMemFlush(void* dev_ptr, uint64_t size) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  return CardMemory::instance().resolve(softcard::card(dev_ptr), size) ? 0 : QZCLRT_ERR_BAD_ADDRESS;
}

int32_t qzclrtMemInvalidate(void* dev_ptr, uint64_t size) { return qzclrtMemFlush(dev_ptr, size); }

int32_t qzclrtMallocHost(void** host_ptr, uint64_t size) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  if (host_ptr == nullptr || size == 0) return QZCLRT_ERR_BAD_ARGUMENT;
  void* block = nullptr;
  if (posix_memalign(&block, 64, size) != 0) return QZCLRT_ERR_NO_MEMORY;
  softcard::HostBlocks& hosts = softcard::host_blocks();
  std::lock_guard<std::mutex> lock(hosts.mutex);
  hosts.blocks.insert(block);
  *host_ptr = block;
  return 0;
}

int32_t qzclrtFreeHost(void* host_ptr) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  softcard::HostBlocks& hosts = softcard::host_blocks();
  {
    std::lock_guard<std::mutex> lock(hosts.mutex);
    if (hosts.blocks.erase(host_ptr) == 0) return QZCLRT_ERR_BAD_ADDRESS;
  }
  std::free(host_ptr);
  return 0;
}

int32_t qzclrtMemset(void* dev_ptr, uint8_t value, uint64_t count) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  CardMemory& memory = CardMemory::instance();
  uint8_t* target = memory.resolve(softcard::card(dev_ptr), count);
  if (target == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  std::memset(target, value, count);
  memory.mark_written(softcard::card(dev_ptr));
  return 0;
}

int32_t qzclrtMemcpy(void* dst, const void* src, uint64_t count, int32_t kind) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  if (kind < 0 || kind > 3) return QZCLRT_ERR_BAD_ARGUMENT;
  if (fault("memory.copy")) return QZCLRT_ERR_INJECTED;
  CardMemory& memory = CardMemory::instance();
  const bool card_dst = kind == 1 || kind == 3;
  const bool card_src = kind == 2 || kind == 3;
  uint8_t* to = static_cast<uint8_t*>(dst);
  const uint8_t* from = static_cast<const uint8_t*>(src);
  if (card_dst) {
    to = memory.resolve(softcard::card(dst), count);
  } else if (dst == nullptr || softcard::is_card_address(dst)) {
    return QZCLRT_ERR_BAD_ADDRESS;
  }
  if (card_src) {
    from = memory.resolve(softcard::card(src), count);
  } else if (src == nullptr || softcard::is_card_address(src)) {
    return QZCLRT_ERR_BAD_ADDRESS;
  }
  if (to == nullptr || from == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  if (count != 0) std::memmove(to, from, count);
  // Pixel code caches what it derives from card memory; tell it the content changed.
  if (card_dst) memory.mark_written(softcard::card(dst));
  return 0;
}

// 0 when the two card ranges hold the same bytes, 1 when they differ (negative codes stay free
// for errors).
int32_t qzclrtMemcmp(const void* a, const void* b, uint64_t count) {
  if (!has_current_context()) return QZCLRT_ERR_NO_CONTEXT;
  CardMemory& memory = CardMemory::instance();
  const uint8_t* left = memory.resolve(softcard::card(a), count);
  const uint8_t* right = memory.resolve(softcard::card(b), count);
  if (left == nullptr || right == nullptr) return QZCLRT_ERR_BAD_ADDRESS;
  return count == 0 || std::memcmp(left, right, count) == 0 ? 0 : 1;
}

}  // extern "C"
