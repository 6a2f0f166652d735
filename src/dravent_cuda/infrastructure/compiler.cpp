/*
 * Finds NVRTC at run time and uses it to turn CUDA source text into PTX. The search runs on first
 * use, and its outcome, found or not, is shared by later calls. Each compile creates one program,
 * takes its options from the target architecture and from a header directory located near the
 * loaded library, and destroys the program whether or not compilation worked. Failures travel back
 * as text, carrying the compile log when compilation itself fails.
 */
#include "dravent_cuda/infrastructure/compiler.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/event.hpp"
#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/immortal.hpp"
#include "dravent_cuda/infrastructure/utf8.hpp"
#include "platform/env.hpp"
#include "platform/module_path.hpp"

namespace dravent_cuda::infrastructure {

namespace {

namespace fs = std::filesystem;

// The name NVRTC gives the source in its diagnostics; no file of this name is read.
constexpr const char* kProgramName = "kernel.cu";

// Changes only A to Z, so the result does not depend on the locale and other bytes stay as they
// are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty text counts as no number, which makes a name ending in a bare dot, such as "libnvrtc.so.",
// fail to match.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Drops the loader's reason on purpose of the search: a candidate that will not open just means
// trying the next.
std::optional<platform::DynamicLibrary> try_open(const std::string& name) {
  auto lib = platform::DynamicLibrary::open(name);
  if (!lib) return std::nullopt;
  return std::move(*lib);
}

// The files of one CUDA_PATH directory, in listing order, that match and load.
std::optional<platform::DynamicLibrary> scan_directory(const fs::path& dir) {
  // The error-code form keeps a missing directory from throwing; it simply yields no library.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code file_ec;
    // Symbolic links to regular files count, and an entry that cannot be examined is skipped
    // without ending the scan.
    if (!it->is_regular_file(file_ec) || file_ec) continue;
    const std::string name = it->path().filename().string();
    if (!nvrtc_library_name_matches(name)) continue;
    // Directory order is unspecified, so with several loadable versions present the one picked is
    // not necessarily the newest.
    if (auto lib = try_open(it->path().string())) return lib;
  }
  return std::nullopt;
}

std::optional<NvrtcApi> load_nvrtc_api() {
  auto lib = find_nvrtc_library();
  if (!lib) return std::nullopt;
  NvrtcApi api;
  api.library = std::move(*lib);
  // Slot i receives the symbol named by kNvrtcEntryPoints[i], so both lists must keep the same
  // order. A library lacking one symbol is given up altogether; the search does not resume with
  // another candidate.
  const std::array<void**, 7> slots = {
      reinterpret_cast<void**>(&api.nvrtcCreateProgram),     reinterpret_cast<void**>(&api.nvrtcCompileProgram),
      reinterpret_cast<void**>(&api.nvrtcGetPTXSize),        reinterpret_cast<void**>(&api.nvrtcGetPTX),
      reinterpret_cast<void**>(&api.nvrtcGetProgramLogSize), reinterpret_cast<void**>(&api.nvrtcGetProgramLog),
      reinterpret_cast<void**>(&api.nvrtcDestroyProgram),
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto sym = api.library.symbol(kNvrtcEntryPoints[i]);
    if (!sym) return std::nullopt;  // frees the library
    *slots[i] = *sym;
  }
  return api;
}

// NVRTC's sizes include the terminating NUL, which would otherwise remain inside the string.
std::string trim_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The compile log for an error message, with its fallbacks.
std::string program_log(const NvrtcApi& api, nvrtcProgram program) {
  std::size_t size = 0;
  // Log failures become placeholder text, so they never hide the compile error being reported.
  if (api.nvrtcGetProgramLogSize(program, &size) != NVRTC_SUCCESS || size == 0) return "<no compile log available>";
  std::string log(size, '\0');
  if (api.nvrtcGetProgramLog(program, log.data()) != NVRTC_SUCCESS) return "<nvrtcGetProgramLog failed>";
  return utf8_lossy(trim_trailing_nuls(std::move(log)));
}

std::expected<std::string, std::string> program_ptx(const NvrtcApi& api, nvrtcProgram program) {
  std::size_t size = 0;
  if (const nvrtcResult r = api.nvrtcGetPTXSize(program, &size); r != NVRTC_SUCCESS)
    return std::unexpected(fmt::format("nvrtcGetPTXSize failed: {0}", static_cast<int>(r)));
  std::string ptx(size, '\0');
  if (const nvrtcResult r = api.nvrtcGetPTX(program, ptx.data()); r != NVRTC_SUCCESS)
    return std::unexpected(fmt::format("nvrtcGetPTX failed: {0}", static_cast<int>(r)));
  ptx = trim_trailing_nuls(std::move(ptx));
  // Stricter than the log, which is passed through utf8_lossy: PTX with bad bytes is an error
  // because it is the product, not a message.
  if (auto bad = utf8_first_error(ptx)) return std::unexpected(fmt::format("PTX is not valid UTF-8: {0}", describe(*bad)));
  return ptx;
}

// Options, include probe, compilation and PTX of a created program.
std::expected<std::string, std::string> compile_program(const NvrtcApi& api, nvrtcProgram program,
                                                        std::uint32_t architecture) {
  std::vector<std::string> options;
  options.emplace_back("--std=c++11");
  // Architecture 86 gives "--gpu-architecture=compute_86".
  options.push_back(fmt::format("--gpu-architecture=compute_{0}", architecture));
  if (options[0].find('\0') != std::string::npos) base::stop("invariant: standard flag contains no null bytes");
  if (options[1].find('\0') != std::string::npos) base::stop("invariant: decimal architecture contains no null bytes");

  // The address of a loaded entry point tells which library file is in use, so the headers are
  // sought beside that one and not another installation.
  auto include = find_cuda_include_dir(reinterpret_cast<const void*>(api.nvrtcCreateProgram));
  if (!include) return std::unexpected(std::move(include.error()));
  // Three outcomes: a failed lookup ended the compile above, a directory adds an option, and
  // finding none compiles without an include path.
  if (*include) {
    const std::string dir = utf8_lossy((*include)->string());
    // The option is passed as a C string, which a NUL would silently cut short.
    if (auto nul = dir.find('\0'); nul != std::string::npos)
      return std::unexpected(fmt::format("CUDA header path contains a null byte: {0}", nul_byte_error(nul)));
    options.push_back("--include-path=" + dir);
  }

  std::vector<const char*> argv;
  // These pointers refer into `options`, which must not change until the compile call returns.
  for (const std::string& o : options) argv.push_back(o.c_str());
  const nvrtcResult status = api.nvrtcCompileProgram(program, static_cast<int>(argv.size()), argv.data());
  // The log belongs to the program and has to be read here, before the caller destroys it.
  if (status != NVRTC_SUCCESS)
    return std::unexpected(fmt::format("nvrtcCompileProgram failed (code {0}). Log:\n{1}", static_cast<int>(status),
                                       program_log(api, program)));
  return program_ptx(api, program);
}

}  // namespace

std::string nul_byte_error(std::size_t position) {
  return fmt::format("nul byte found in provided data at position: {0}", position);
}

bool nvrtc_library_name_matches(std::string_view file_name) {
  if (utf8_first_error(file_name)) return false;
  const std::string name = ascii_lower(file_name);
  // A name such as "libnvrtc-builtins.so" has the right start and ending, so it must be ruled out
  // by its middle.
  if (name.size() < 5 || !name.starts_with("libnvrtc") || name.find("builtins") != std::string::npos) return false;
  // Strip trailing ".<digits>" groups; what is left must end in ".so".
  std::string_view rest = name;
  // "libnvrtc.so.11.2" loses ".2", then ".11", and ends as "libnvrtc.so", a match. Each pass
  // shortens the text, so the loop ends.
  while (!rest.ends_with(".so")) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return false;
    rest = rest.substr(0, dot);
  }
  return true;
}

std::optional<platform::DynamicLibrary> find_nvrtc_library() {
  // The loader's own search path comes first, so CUDA_PATH matters only when the unversioned name
  // does not open.
  if (auto lib = try_open("libnvrtc.so")) return lib;
  if (auto cuda_path = platform::env_var("CUDA_PATH"); cuda_path && !utf8_first_error(*cuda_path)) {
    for (const char* sub : {"/lib64", "/lib"})
      if (auto lib = scan_directory(fs::path(*cuda_path + sub))) return lib;
  }
  // Last resort for systems without the unversioned name, tried from the highest version down.
  for (const char* name : {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2"})
    if (auto lib = try_open(name)) return lib;
  return std::nullopt;
}

// Initialization of the static is thread-safe, so concurrent first callers share one search. A
// null result lasts for the process: setting CUDA_PATH afterwards changes nothing.
const NvrtcApi* nvrtc_api() {
  static Immortal<std::optional<NvrtcApi>> cell{load_nvrtc_api()};
  return cell.value ? &*cell.value : nullptr;
}

std::expected<std::optional<fs::path>, std::string> find_cuda_include_dir_for_library(const fs::path& library_path) {
  std::error_code ec;
  // Links are resolved first so that the climb starts from the library's real directory, not from
  // where a link sits.
  const fs::path canonical = fs::canonical(library_path, ec);
  if (ec) return std::unexpected(fmt::format("NVRTC library path {0}: {1}", library_path.string(), ec.message()));
  fs::path dir = canonical.parent_path();
  // For /opt/cuda/lib64/libnvrtc.so this probes /opt/cuda/lib64/include, /opt/cuda/include and
  // /opt/include, in that order.
  for (int level = 0; level < 3; ++level) {
    const fs::path include = dir / "include";
    std::error_code probe;
    const bool present = fs::exists(include / "cuda_fp16.h", probe);
    // A header that is merely absent sets no error; this catches failures such as denied
    // permission and stops the climb.
    if (probe) return std::unexpected(fmt::format("CUDA header directory {0}: {1}", include.string(), probe.message()));
    if (present) return include;
    const fs::path parent = dir.parent_path();
    // The root is its own parent, so a shallow path stops here before three levels.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  // Finding no header is a valid, empty result, distinct from the errors above.
  return std::optional<fs::path>{};
}

std::expected<std::optional<fs::path>, std::string> find_cuda_include_dir(const void* address) {
  auto path = platform::module_path_containing(address);
  if (!path) {
    if (path.error().kind == platform::ModulePathError::Kind::NoModule)
      return std::unexpected(fmt::format("NVRTC module lookup: {0}", path.error().text));
    return std::unexpected(fmt::format("NVRTC module path: {0}", path.error().text));
  }
  return find_cuda_include_dir_for_library(fs::path(*path));
}

std::expected<std::string, std::string> compile_cuda_source(std::string_view source, const CudaDevice& device) {
  return compile_cuda_source_for_architecture(source, device.capability.architecture);
}

std::expected<std::string, std::string> compile_cuda_source_for_architecture(std::string_view source,
                                                                             std::uint32_t architecture) {
  const NvrtcApi* api = nvrtc_api();
  if (api == nullptr) return std::unexpected(std::string("NVRTC driver not available"));
  // NVRTC receives a C string, so a NUL inside the source would make it compile only the part
  // before it.
  if (auto nul = source.find('\0'); nul != std::string_view::npos) return std::unexpected(nul_byte_error(nul));
  // A string_view need not end in a NUL; this copy supplies one.
  const std::string text(source);

  nvrtcProgram program = nullptr;
  if (const nvrtcResult r = api->nvrtcCreateProgram(&program, text.c_str(), kProgramName, 0, nullptr, nullptr);
      r != NVRTC_SUCCESS)
    return std::unexpected(fmt::format("nvrtcCreateProgram failed: {0}", static_cast<int>(r)));

  // Held instead of returned, so that the destroy below runs for failures as well.
  auto result = compile_program(*api, program, architecture);

  // The program never outlives this call; a failed destroy leaks it and says so.
  if (const nvrtcResult d = api->nvrtcDestroyProgram(&program); d != NVRTC_SUCCESS) {
    base::emit_error(kCompilerEventTarget, "NVRTC program release failed; program retained", "nvrtcDestroyProgram",
                     static_cast<int>(d));
    const std::string destroy = fmt::format("nvrtcDestroyProgram -> {0}", static_cast<int>(d));
    // A failed destroy turns even a good compile into an error and drops its PTX; after a failed
    // compile, both messages are joined.
    if (result) return std::unexpected(destroy);
    return std::unexpected(result.error() + "; " + destroy);
  }
  return result;
}

}  // namespace dravent_cuda::infrastructure
