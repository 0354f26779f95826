// Card manager: C-linkage wrappers over the card runtime that give every calling thread its own
// card context on first use and initialise the neural engine once per process.
//
// Every wrapper takes the runtime call's own arguments followed by a device index (an index
// into the runtime's device list). Memory wrappers first make sure the calling thread holds a
// current context for that device; engine wrappers also make sure the engine is initialised.
// When that guard fails the wrapper returns its failure value (-1, 0 or null) without calling
// the runtime; otherwise it returns the runtime's result unchanged.
//
// Threads: any thread may call any wrapper. Contexts are thread-local (destroyed when the
// thread ends); the engine initialisation runs once, under std::call_once, on the first thread
// that needs it, and its outcome is final for the process.
#pragma once

#include <cstdint>
#include <string>

#include "qzcl/qzcl_rt.h"

extern "C" {

int32_t qzcl_Init(int32_t devid);
int32_t qzcl_Finalize(int32_t devid);
int32_t qzcl_Dev_Init(int32_t devid);
bool qzcl_Dev_IsInit(int32_t devid);
int32_t qzcl_Dev_Exit(int32_t devid);
int32_t qzcl_GetCMMRemain(int32_t devid);

int32_t qzcl_Malloc(void** dev_ptr, uint64_t size, int32_t policy, int32_t devid);
int32_t qzcl_MallocCached(void** dev_ptr, uint64_t size, int32_t policy, int32_t devid);
int32_t qzcl_Free(void* dev_ptr, int32_t devid);
int32_t qzcl_MemFlush(void* dev_ptr, uint64_t size, int32_t devid);
int32_t qzcl_MemInvalidate(void* dev_ptr, uint64_t size, int32_t devid);
int32_t qzcl_MallocHost(void** host_ptr, uint64_t size, int32_t devid);
int32_t qzcl_FreeHost(void* host_ptr, int32_t devid);
int32_t qzcl_Memset(void* dev_ptr, uint8_t value, uint64_t count, int32_t devid);
int32_t qzcl_Memcpy(void* dst, const void* src, uint64_t count, int32_t kind, int32_t devid);
int32_t qzcl_Memcmp(const void* a, const void* b, uint64_t count, int32_t devid);

int32_t qzcl_EngineLoadFromFile(const char* path, uint64_t* model_id, int32_t devid);
int32_t qzcl_EngineLoadFromMem(const void* dev_buf, uint64_t size, uint64_t* model_id,
                               int32_t devid);
int32_t qzcl_EngineUnload(uint64_t model_id, int32_t devid);
const char* qzcl_EngineGetModelCompilerVersion(uint64_t model_id, int32_t devid);
int32_t qzcl_EngineSetAffinity(uint64_t model_id, uint32_t mask, int32_t devid);
int32_t qzcl_EngineGetAffinity(uint64_t model_id, uint32_t* mask, int32_t devid);
int32_t qzcl_EngineGetUsage(const char* path, int64_t* sys_size, int64_t* cmm_size, int32_t devid);
int32_t qzcl_EngineGetUsageFromMem(const void* dev_buf, uint64_t size, int64_t* sys_size,
                                   int64_t* cmm_size, int32_t devid);
int32_t qzcl_EngineGetUsageFromModelId(uint64_t model_id, int64_t* sys_size, int64_t* cmm_size,
                                       int32_t devid);
int32_t qzcl_EngineGetModelType(const char* path, int32_t* model_type, int32_t devid);
int32_t qzcl_EngineGetModelTypeFromMem(const void* dev_buf, uint64_t size, int32_t* model_type,
                                       int32_t devid);
int32_t qzcl_EngineGetModelTypeFromModelId(uint64_t model_id, int32_t* model_type, int32_t devid);
int32_t qzcl_EngineGetIOInfo(uint64_t model_id, qzclrtEngineIOInfo* io_info, int32_t devid);
int32_t qzcl_EngineDestroyIOInfo(qzclrtEngineIOInfo io_info, int32_t devid);
int32_t qzcl_EngineGetShapeGroupsCount(qzclrtEngineIOInfo io_info, int32_t* count, int32_t devid);
uint32_t qzcl_EngineGetNumInputs(qzclrtEngineIOInfo io_info, int32_t devid);
uint32_t qzcl_EngineGetNumOutputs(qzclrtEngineIOInfo io_info, int32_t devid);
uint64_t qzcl_EngineGetInputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                        int32_t devid);
uint64_t qzcl_EngineGetOutputSizeByIndex(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                         int32_t devid);
const char* qzcl_EngineGetInputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index,
                                           int32_t devid);
const char* qzcl_EngineGetOutputNameByIndex(qzclrtEngineIOInfo io_info, uint32_t index,
                                            int32_t devid);
int32_t qzcl_EngineGetInputIndexByName(qzclrtEngineIOInfo io_info, const char* name, int32_t devid);
int32_t qzcl_EngineGetOutputIndexByName(qzclrtEngineIOInfo io_info, const char* name,
                                        int32_t devid);
int32_t qzcl_EngineGetInputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                qzclrtEngineIODims* dims, int32_t devid);
int32_t qzcl_EngineGetOutputDims(qzclrtEngineIOInfo io_info, uint32_t group, uint32_t index,
                                 qzclrtEngineIODims* dims, int32_t devid);
int32_t qzcl_EngineCreateIO(qzclrtEngineIOInfo io_info, qzclrtEngineIO* io, int32_t devid);
int32_t qzcl_EngineDestroyIO(qzclrtEngineIO io, int32_t devid);
int32_t qzcl_EngineSetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                         uint64_t size, int32_t devid);
int32_t qzcl_EngineSetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, const void* dev_addr,
                                          uint64_t size, int32_t devid);
int32_t qzcl_EngineSetInputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                        uint64_t size, int32_t devid);
int32_t qzcl_EngineSetOutputBufferByName(qzclrtEngineIO io, const char* name, const void* dev_addr,
                                         uint64_t size, int32_t devid);
int32_t qzcl_EngineGetInputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                         uint64_t* size, int32_t devid);
int32_t qzcl_EngineGetOutputBufferByIndex(qzclrtEngineIO io, uint32_t index, void** dev_addr,
                                          uint64_t* size, int32_t devid);
int32_t qzcl_EngineGetInputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                        uint64_t* size, int32_t devid);
int32_t qzcl_EngineGetOutputBufferByName(qzclrtEngineIO io, const char* name, void** dev_addr,
                                         uint64_t* size, int32_t devid);
int32_t qzcl_EngineSetDynamicBatchSize(qzclrtEngineIO io, uint32_t batch, int32_t devid);
int32_t qzcl_EngineCreateContext(uint64_t model_id, uint64_t* context, int32_t devid);
int32_t qzcl_EngineExecute(uint64_t model_id, uint64_t context, uint32_t group, qzclrtEngineIO io,
                           int32_t devid);
int32_t qzcl_EngineExecuteAsync(uint64_t model_id, uint64_t context, uint32_t group,
                                qzclrtEngineIO io, qzclrtStream stream, int32_t devid);

}  // extern "C"

// Internal operations, visible for tests.
namespace qzcl_manager {
// Runs `cmd` through the shell and returns its standard output ("" when it cannot start).
std::string exec_cmd(const std::string& cmd);
// Whole megabytes of the first "remain=<n>KB(<mb>MB + <kb>KB)" in `report`, or -1.
int parse_remaining_cmm(const std::string& report);
int get_remaining_cmm_size();
int get_pcie_remaining_cmm_size(int device_index);
// VNPU kind from QZP_QZCL_VNPU_KIND: 0 disabled, 1 standard, 2 big_little, 3 little_big.
int ParseVnpuKindFromEnv();
bool EnsureThreadContext(int device_index);
bool EnsureEngineInit(int device_index);
}  // namespace qzcl_manager
