#pragma once
// Run-time compilation of CUDA C kernel source to PTX with NVRTC. NVRTC is never
// linked: it is searched for and loaded on the first compilation, bound through a
// process-wide table of seven entry points, and never unloaded. Its absence is
// remembered for the life of the process as well.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent_cuda/infrastructure/context.hpp"
#include "dravent_cuda/infrastructure/driver_api.hpp"
#include "platform/dynlib.hpp"

namespace dravent_cuda::infrastructure {

// Fields in resolution order (kNvrtcEntryPoints), then the library.
struct NvrtcApi {
  PFN_nvrtcCreateProgram nvrtcCreateProgram = nullptr;
  PFN_nvrtcCompileProgram nvrtcCompileProgram = nullptr;
  PFN_nvrtcGetPTXSize nvrtcGetPTXSize = nullptr;
  PFN_nvrtcGetPTX nvrtcGetPTX = nullptr;
  PFN_nvrtcGetProgramLogSize nvrtcGetProgramLogSize = nullptr;
  PFN_nvrtcGetProgramLog nvrtcGetProgramLog = nullptr;
  PFN_nvrtcDestroyProgram nvrtcDestroyProgram = nullptr;
  platform::DynamicLibrary library;
};

// The process-wide table, loaded by the first call; null when no NVRTC library was
// found or one of its entry points is missing.
const NvrtcApi* nvrtc_api();

// The first NVRTC library that loads: "libnvrtc.so" by the loader's search, then the
// matching files of $CUDA_PATH/lib64 and $CUDA_PATH/lib in listing order, then the
// versioned names "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2".
std::optional<platform::DynamicLibrary> find_nvrtc_library();

// Whether a directory entry's file name is an NVRTC library: ASCII case aside, it
// starts with "libnvrtc", does not contain "builtins", and ends in ".so" or in ".so"
// followed by dot-separated version numbers.
bool nvrtc_library_name_matches(std::string_view file_name);

// The CUDA include directory next to the NVRTC library holding `address`: the
// "include" folder with "cuda_fp16.h" in the library's directory, its parent or its
// grandparent. None when there is no such folder; an error text when the module, its
// path or a probe fails.
std::expected<std::optional<std::filesystem::path>, std::string> find_cuda_include_dir(const void* address);
// The same search from a library path (canonicalised first).
std::expected<std::optional<std::filesystem::path>, std::string> find_cuda_include_dir_for_library(
    const std::filesystem::path& library_path);

// PTX text (trailing NULs removed, valid UTF-8) for the device's architecture, or a
// complete error text. Makes no driver call and needs no bound context.
std::expected<std::string, std::string> compile_cuda_source(std::string_view source, const CudaDevice& device);
std::expected<std::string, std::string> compile_cuda_source_for_architecture(std::string_view source,
                                                                             std::uint32_t architecture);

// "nul byte found in provided data at position: {0}", the text of a string that
// cannot be handed over NUL-terminated.
std::string nul_byte_error(std::size_t position);

}  // namespace dravent_cuda::infrastructure
