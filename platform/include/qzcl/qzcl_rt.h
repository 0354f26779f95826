/* The card runtime: devices, per-thread contexts, card and host memory, and the neural engine.
 *
 * Every memory and engine call needs a current context on the calling thread
 * (qzclrtSetDevice + qzclrtCreateContext + qzclrtSetCurrentContext); without one it fails.
 * Engine calls also need qzclrtEngineInit to have succeeded once in the process.
 * Results are 0 on success and a negative runtime code otherwise, unless stated.
 *
 * Card addresses travel as pointers (void*) but are addresses in the card's own address space:
 * the host must not dereference them. Copy kinds of qzclrtMemcpy: 0 host to host, 1 host to
 * card, 2 card to host, 3 card to card.
 */
#ifndef QZCL_RT_H
#define QZCL_RT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These handles are all plain void*, so the compiler treats them as one type. Passing a
   qzclrtEngineIOInfo where a qzclrtEngineIO is expected compiles without a warning, so keep them
   apart by variable type and name. */
typedef void* qzclrtContext;
typedef void* qzclrtEngineIOInfo;
typedef void* qzclrtEngineIO;
typedef void* qzclrtStream;

/* Both limits size arrays inside structs passed by pointer, so changing one changes the binary
   layout and the caller and runtime must be rebuilt together. The device list takes 4 + 256 * 4 =
   1028 bytes, the dimension record 4 + 32 * 4 = 132. */
#define QZCLRT_MAX_DEVICES 256
#define QZCLRT_MAX_DIMS 32

/* Failure codes of the runtime. */
#define QZCLRT_ERR_NO_CONTEXT (-0x1001)
/* The parentheses keep the minus sign attached to the number inside larger expressions. In
   decimal, as a log may print it, this code is -4098. */
#define QZCLRT_ERR_BAD_DEVICE (-0x1002)
#define QZCLRT_ERR_BAD_ADDRESS (-0x1003)
#define QZCLRT_ERR_NO_MEMORY (-0x1004)
#define QZCLRT_ERR_BAD_ARGUMENT (-0x1005)
#define QZCLRT_ERR_NOT_INIT (-0x1006)
#define QZCLRT_ERR_BAD_MODEL (-0x1007)
#define QZCLRT_ERR_EXECUTE (-0x1008)
#define QZCLRT_ERR_UNSUPPORTED (-0x1009)
#define QZCLRT_ERR_INJECTED (-0x10ff)

/* count tells how many leading entries of devices are meaningful. It is unsigned here but signed
   in qzclrtEngineIODims, which matters when comparing it with a loop index. */
typedef struct qzclrtDeviceList {
  uint32_t count;
  int32_t devices[QZCLRT_MAX_DEVICES];
} qzclrtDeviceList;

typedef struct qzclrtEngineIODims {
  int32_t count;
  int32_t dims[QZCLRT_MAX_DIMS];
} qzclrtEngineIODims;

/* VNPU kinds of qzclrtEngineInit. */
#define QZCLRT_VNPU_DISABLE 0
#define QZCLRT_VNPU_STANDARD 1
#define QZCLRT_VNPU_BIG_LITTLE 2
#define QZCLRT_VNPU_LITTLE_BIG 3

/* Process. */
int32_t qzclInit(const char* config);
int32_t qzclFinalize(void);

/* Devices and contexts. */
int32_t qzclrtGetDeviceList(qzclrtDeviceList* list);
int32_t qzclrtSetDevice(int32_t device_id);
int32_t qzclrtCreateContext(qzclrtContext* context, int32_t device_id);
int32_t qzclrtDestroyContext(qzclrtContext context);
/* The current context belongs to the calling thread, so a new worker thread has to make this call
   itself before using memory or engine functions. */
int32_t qzclrtSetCurrentContext(qzclrtContext context);

/* Memory. */
int32_t qzclrtMalloc(void** dev_ptr, uint64_t size, int32_t policy);
int32_t qzclrtMallocCached(void** dev_ptr, uint64_t size, int32_t policy);
int32_t qzclrtFree(void* dev_ptr);
/* In usual cache terms, flush writes cached data back to memory, while invalidate drops cached
   copies so that the next read fetches from memory. Invalidating a range that holds unwritten
   changes can lose them. */
int32_t qzclrtMemFlush(void* dev_ptr, uint64_t size);
int32_t qzclrtMemInvalidate(void* dev_ptr, uint64_t size);
int32_t qzclrtMallocHost(void** host_ptr, uint64_t size);
/* Pairs with qzclrtMallocHost, as qzclrtFree does with card allocations. Both take void*, so the
   compiler cannot catch a mix-up. */
int32_t qzclrtFreeHost(void* host_ptr);
/* The value is a single byte repeated count times: filling 32-bit words with 1 yields 0x01010101,
   not 1. */
int32_t qzclrtMemset(void* dev_ptr, uint8_t value, uint64_t count);
/* The destination comes first, and kind must match where both pointers live, because their types
   do not show it. An upload uses kind 1 with a card address as dst. */
int32_t qzclrtMemcpy(void* dst, const void* src, uint64_t count, int32_t kind);
int32_t qzclrtMemcmp(const void* a, const void* b, uint64_t count);

/* Neural engine. */
int32_t qzclrtEngineInit(int32_t vnpu_kind);
int32_t qzclrtEngineGetVNpuKind(int32_t* vnpu_kind);
int32_t qzclrtEngineLoadFromFile(const char* path, uint64_t* model_id);
int32_t qzclrtEngineLoadFromMem(const void* dev_buf, uint64_t size, uint64_t* model_id);
int32_t qzclrtEngineUnload(uint64_t model_id);
const char* qzclrtEngineGetModelCompilerVersion(uint64_t model_id);
int32_t qzclrtEngineSetAffinity(uint64_t model_id, uint32_t mask);
int32_t qzclrtEngineGetAffinity(uint64_t model_id, uint32_t* mask);
int32_t qzclrtEngineGetUsage(const char* path, int64_t* sys_size, int64_t* cmm_size);
int32_t qzclrtEngineGetUsageFromMem(const void* dev_buf, uint64_t size, int64_t* sys_size,
                                    int64_t* cmm_size);
int32_t qzclrtEngineGetUsageFromModelId(uint64_t model_id, int64_t* sys_size, int64_t* cmm_size);
int32_t qzclrtEngineGetModelType(const char* path, int32_t* model_type);
int32_t qzclrtEngineGetModelTypeFromMem(const void* dev_buf, uint64_t size, int32_t* model_type);
int32_t qzclrtEngineGetModelTypeFromModelId(uint64_t model_id, int32_t* model_type);
/* The description obtained here is needed to size buffers and to create an IO object. Release it
   with qzclrtEngineDestroyIOInfo. */
int32_t qzclrtEngineGetIOInfo(uint64_t model_id, qzclrtEngineIOInfo* io_info);
int32_t qzclrtEngineDestroyIOInfo(qzclrtEngineIOInfo io_info);
int32_t qzclrtEngineGetShapeGroupsCount(qzclrtEngineIOInfo io_info, int32_t* count);
/* Returns the count itself, not a result code. The type is unsigned, so a test for a negative
   value can never succeed. */
uint32_t qzclrtEngineGetNumInputs(qzclrtEngineIOInfo io_info);
uint32_t qzclrtEngineGetNumOutputs(qzclrtEngineIOInfo io_info);
uint64_t qzclrtEngineGetInputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index);
uint64_t qzclrtEngineGetOutputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group,
                                          uint32_t index);
const char* qzclrtEngineGetInputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index);
const char* qzclrtEngineGetOutputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index);
/* Returns an index, so 0 is a valid answer for the first input and not merely a success code. */
int32_t qzclrtEngineGetInputIndexByName(qzclrtEngineIOInfo io_info, const char* name);
int32_t qzclrtEngineGetOutputIndexByName(qzclrtEngineIOInfo io_info, const char* name);
int32_t qzclrtEngineGetInputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                 qzclrtEngineIODims* dims);
int32_t qzclrtEngineGetOutputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                  qzclrtEngineIODims* dims);
int32_t qzclrtEngineCreateIO(qzclrtEngineIOInfo io_info, qzclrtEngineIO* io);
int32_t qzclrtEngineDestroyIO(qzclrtEngineIO io);
/* No shape group is passed here, though the size queries depend on one. Take the size from the
   same group that is later given to qzclrtEngineExecute. */
int32_t qzclrtEngineSetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                          uint64_t size);
int32_t qzclrtEngineSetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                           uint64_t size);
int32_t qzclrtEngineSetInputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                         uint64_t size);
int32_t qzclrtEngineSetOutputBufferByName(qzclrtEngineIO io, const char* name,
                                          const void* dev_addr, uint64_t size);
int32_t qzclrtEngineGetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                          uint64_t* size);
int32_t qzclrtEngineGetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                           uint64_t* size);
int32_t qzclrtEngineGetInputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                         uint64_t* size);
int32_t qzclrtEngineGetOutputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                          uint64_t* size);
int32_t qzclrtEngineSetDynamicBatchSize(qzclrtEngineIO io, uint32_t batch);
int32_t qzclrtEngineCreateContext(uint64_t model_id, uint64_t* context);
/* The model, engine context and IO object must belong together. This context is a 64-bit number
   from qzclrtEngineCreateContext, distinct from the thread's qzclrtContext. */
int32_t qzclrtEngineExecute(uint64_t model_id, uint64_t context, uint32_t group,
                            qzclrtEngineIO io);
/* A result of 0 does not mean the outputs are ready. Keep the IO object and its buffers alive
   until the work on the stream has finished. */
int32_t qzclrtEngineExecuteAsync(uint64_t model_id, uint64_t context, uint32_t group,
                                 qzclrtEngineIO io, qzclrtStream stream);

#ifdef __cplusplus
}
#endif

#endif /* QZCL_RT_H */
