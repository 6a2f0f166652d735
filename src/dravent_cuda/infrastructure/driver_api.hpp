#pragma once
// The CUDA driver ABI as this project uses it: handle types, status codes, device
// attributes, the 2-D copy descriptor and the signatures of the 27 entry points the
// runtime resolves by name. The driver is loaded at run time, so no toolkit header is
// needed to build; the declarations below follow the documented driver API exactly
// (values, layouts and the explicit `_v2` symbol names, which the toolkit headers
// otherwise hide behind macros). The stand-in driver of tools/cuda_standin defines its
// exports against these same types, so any drift shows up as a compile error there.
#include <cstddef>
#include <cstdint>

namespace dravent_cuda::infrastructure {

// ---- Handles -----------------------------------------------------------------------
using CUdevice = int;                     // device ordinal handle
using CUdeviceptr = unsigned long long;   // device address (CUdeviceptr_v2)
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
struct CUarray_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;            // null is the legacy default stream
using CUarray = CUarray_st*;

// ---- Status codes (CUresult) ---------------------------------------------------------
enum CUresult : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_DEINITIALIZED = 4,
  CUDA_ERROR_STUB_LIBRARY = 34,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_IMAGE = 200,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NO_BINARY_FOR_GPU = 209,
  CUDA_ERROR_INVALID_PTX = 218,
  CUDA_ERROR_UNSUPPORTED_PTX_VERSION = 222,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  CUDA_ERROR_NOT_READY = 600,
  CUDA_ERROR_ILLEGAL_ADDRESS = 700,
  CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
  CUDA_ERROR_LAUNCH_TIMEOUT = 702,
  CUDA_ERROR_CONTEXT_IS_DESTROYED = 709,
  CUDA_ERROR_ILLEGAL_INSTRUCTION = 715,
  CUDA_ERROR_MISALIGNED_ADDRESS = 716,
  CUDA_ERROR_LAUNCH_FAILED = 719,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

// ---- Device attributes (CUdevice_attribute), the ones the runtime reads and a few
// neighbours the stand-in also answers ------------------------------------------------
enum CUdevice_attribute : int {
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = 2,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = 3,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = 4,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X = 5,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y = 6,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z = 7,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
  CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY = 9,
  CU_DEVICE_ATTRIBUTE_WARP_SIZE = 10,
  CU_DEVICE_ATTRIBUTE_MAX_PITCH = 11,
  CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK = 12,
  CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
  CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
  CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE = 38,
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39,
  CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING = 41,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR = 81,
  CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR = 82,
  CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115,
};

// ---- Context flags --------------------------------------------------------------------
inline constexpr unsigned int CU_CTX_SCHED_BLOCKING_SYNC = 0x04;

// ---- Memory types and the 2-D copy descriptor ------------------------------------------
enum CUmemorytype : int {
  CU_MEMORYTYPE_HOST = 1,
  CU_MEMORYTYPE_DEVICE = 2,
  CU_MEMORYTYPE_ARRAY = 3,
  CU_MEMORYTYPE_UNIFIED = 4,
};

// CUDA_MEMCPY2D (CUDA_MEMCPY2D_v2): 128 bytes on 64-bit hosts, fields in driver order.
struct CUDA_MEMCPY2D {
  std::size_t srcXInBytes;
  std::size_t srcY;
  CUmemorytype srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  std::size_t srcPitch;

  std::size_t dstXInBytes;
  std::size_t dstY;
  CUmemorytype dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  std::size_t dstPitch;

  std::size_t WidthInBytes;
  std::size_t Height;
};
static_assert(sizeof(CUDA_MEMCPY2D) == 128);
static_assert(offsetof(CUDA_MEMCPY2D, srcHost) == 24);
static_assert(offsetof(CUDA_MEMCPY2D, dstXInBytes) == 56);
static_assert(offsetof(CUDA_MEMCPY2D, dstHost) == 80);
static_assert(offsetof(CUDA_MEMCPY2D, WidthInBytes) == 112);

// ---- Entry-point signatures, by exported symbol name ------------------------------------
extern "C" {
using PFN_cuCtxCreate_v2 = CUresult (*)(CUcontext* pctx, unsigned int flags, CUdevice dev);
using PFN_cuCtxDestroy_v2 = CUresult (*)(CUcontext ctx);
using PFN_cuCtxGetCurrent = CUresult (*)(CUcontext* pctx);
using PFN_cuCtxSetCurrent = CUresult (*)(CUcontext ctx);
using PFN_cuCtxSynchronize = CUresult (*)();
using PFN_cuStreamSynchronize = CUresult (*)(CUstream stream);
using PFN_cuInit = CUresult (*)(unsigned int flags);
using PFN_cuDeviceGet = CUresult (*)(CUdevice* device, int ordinal);
using PFN_cuDeviceGetCount = CUresult (*)(int* count);
using PFN_cuDeviceGetAttribute = CUresult (*)(int* pi, CUdevice_attribute attrib, CUdevice dev);
using PFN_cuMemAlloc_v2 = CUresult (*)(CUdeviceptr* dptr, std::size_t bytesize);
using PFN_cuMemAllocAsync = CUresult (*)(CUdeviceptr* dptr, std::size_t bytesize, CUstream stream);
using PFN_cuMemFree_v2 = CUresult (*)(CUdeviceptr dptr);
using PFN_cuMemFreeAsync = CUresult (*)(CUdeviceptr dptr, CUstream stream);
using PFN_cuMemAllocHost_v2 = CUresult (*)(void** pp, std::size_t bytesize);
using PFN_cuMemFreeHost = CUresult (*)(void* p);
using PFN_cuMemGetInfo_v2 = CUresult (*)(std::size_t* free, std::size_t* total);
using PFN_cuMemsetD8_v2 = CUresult (*)(CUdeviceptr dst, unsigned char value, std::size_t count);
using PFN_cuMemcpyDtoD_v2 = CUresult (*)(CUdeviceptr dst, CUdeviceptr src, std::size_t bytes);
using PFN_cuMemcpyDtoH_v2 = CUresult (*)(void* dst, CUdeviceptr src, std::size_t bytes);
using PFN_cuMemcpyHtoD_v2 = CUresult (*)(CUdeviceptr dst, const void* src, std::size_t bytes);
using PFN_cuMemcpy2D_v2 = CUresult (*)(const CUDA_MEMCPY2D* copy);
using PFN_cuMemcpy2DAsync_v2 = CUresult (*)(const CUDA_MEMCPY2D* copy, CUstream stream);
using PFN_cuModuleLoadData = CUresult (*)(CUmodule* module, const void* image);
using PFN_cuModuleGetFunction = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using PFN_cuModuleUnload = CUresult (*)(CUmodule module);
using PFN_cuLaunchKernel = CUresult (*)(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                                        unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                                        unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream stream,
                                        void** kernelParams, void** extra);
}

// The entry points in resolution (slot) order.
inline constexpr const char* kDriverEntryPoints[27] = {
    "cuCtxCreate_v2",     "cuCtxDestroy_v2",     "cuCtxGetCurrent",    "cuCtxSetCurrent",
    "cuCtxSynchronize",   "cuStreamSynchronize", "cuInit",             "cuDeviceGet",
    "cuDeviceGetCount",   "cuDeviceGetAttribute", "cuMemAlloc_v2",     "cuMemAllocAsync",
    "cuMemFree_v2",       "cuMemFreeAsync",      "cuMemAllocHost_v2",  "cuMemFreeHost",
    "cuMemGetInfo_v2",    "cuMemsetD8_v2",       "cuMemcpyDtoD_v2",    "cuMemcpyDtoH_v2",
    "cuMemcpyHtoD_v2",    "cuMemcpy2D_v2",       "cuMemcpy2DAsync_v2", "cuModuleLoadData",
    "cuModuleGetFunction", "cuModuleUnload",     "cuLaunchKernel",
};


// ---- NVRTC (the run-time compiler, loaded the same way) ---------------------------------
struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;

enum nvrtcResult : int {
  NVRTC_SUCCESS = 0,
  NVRTC_ERROR_OUT_OF_MEMORY = 1,
  NVRTC_ERROR_PROGRAM_CREATION_FAILURE = 2,
  NVRTC_ERROR_INVALID_INPUT = 3,
  NVRTC_ERROR_INVALID_PROGRAM = 4,
  NVRTC_ERROR_INVALID_OPTION = 5,
  NVRTC_ERROR_COMPILATION = 6,
};

extern "C" {
using PFN_nvrtcCreateProgram = nvrtcResult (*)(nvrtcProgram* prog, const char* src, const char* name,
                                               int numHeaders, const char* const* headers,
                                               const char* const* includeNames);
using PFN_nvrtcCompileProgram = nvrtcResult (*)(nvrtcProgram prog, int numOptions, const char* const* options);
using PFN_nvrtcGetPTXSize = nvrtcResult (*)(nvrtcProgram prog, std::size_t* ptxSizeRet);
using PFN_nvrtcGetPTX = nvrtcResult (*)(nvrtcProgram prog, char* ptx);
using PFN_nvrtcGetProgramLogSize = nvrtcResult (*)(nvrtcProgram prog, std::size_t* logSizeRet);
using PFN_nvrtcGetProgramLog = nvrtcResult (*)(nvrtcProgram prog, char* log);
using PFN_nvrtcDestroyProgram = nvrtcResult (*)(nvrtcProgram* prog);
}

// The NVRTC entry points in resolution (field) order.
inline constexpr const char* kNvrtcEntryPoints[7] = {
    "nvrtcCreateProgram",     "nvrtcCompileProgram", "nvrtcGetPTXSize",    "nvrtcGetPTX",
    "nvrtcGetProgramLogSize", "nvrtcGetProgramLog",  "nvrtcDestroyProgram",
};

}  // namespace dravent_cuda::infrastructure
