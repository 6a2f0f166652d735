// A scripted NVRTC for the runtime's failure paths, which the real compiler cannot be
// made to take on demand. Tests put its directory first on LD_LIBRARY_PATH of a child
// process (it is found as "libnvrtc.so" and "libnvrtc.so.13") and choose its answers
// through DRAVENT_FAKE_NVRTC, read afresh on every call. Settings, comma-separated:
//   <entry>=<status>   that entry point returns <status> (signed decimal), doing nothing
//   log=<kind>         the compile log: "text" (the default), "invalid" (not UTF-8),
//                      "options" (the compile options received, one per line),
//                      "empty" (a log size of 0)
//   ptx=invalid        PTX bytes that are not UTF-8
// With no settings every call succeeds and the PTX is kFakePtx.
// Built once more without nvrtcGetProgramLog, an NVRTC the runtime must refuse.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kSuccess = 0;
// What a create call that breaks the calling convention gets: no real status.
constexpr int kMisused = 1000;

constexpr char kFakePtx[] = "// fake ptx\n.version 8.0\n\0\0";

struct Program {
  std::string options;
};

// The value of `key` in the settings ("key=value"), or an empty view.
std::string_view setting(std::string_view key) {
  const char* settings = std::getenv("DRAVENT_FAKE_NVRTC");
  std::string_view rest = settings ? settings : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.size() > key.size() && item.starts_with(key) && item[key.size()] == '=')
      return item.substr(key.size() + 1);
  }
  return {};
}

// The status the settings give the entry point `entry`, or kSuccess.
int scripted_status(std::string_view entry) { return std::atoi(std::string(setting(entry)).c_str()); }

template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);  // every byte up to the literal's own terminator
}

// The texts end in NULs, as NVRTC's own do; the runtime strips them.
std::string log_text(const Program& p) {
  if (setting("log") == "empty") return {};
  if (setting("log") == "options") return p.options + std::string(1, '\0');
  if (setting("log") == "invalid") return bytes("bad \xff\xfe byte\n\0");
  return bytes("kernel.cu(3): error: expected a \";\"\n\0\0");
}

std::string ptx_text() {
  if (setting("ptx") == "invalid") return bytes(".version 8.0\n\xc3(\n\0");
  return bytes(kFakePtx);
}

}  // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int nvrtcCreateProgram(Program** prog, const char* src, const char* name, int headers,
                                   const char* const* sources, const char* const* names) {
  if (int s = scripted_status("nvrtcCreateProgram")) return s;
  if (prog == nullptr || src == nullptr || name == nullptr || std::strcmp(name, "kernel.cu") != 0 || headers != 0 ||
      sources != nullptr || names != nullptr)
    return kMisused;
  *prog = new Program;
  return kSuccess;
}

FAKE_EXPORT int nvrtcCompileProgram(Program* prog, int count, const char* const* options) {
  for (int i = 0; i < count; ++i) {
    if (i) prog->options += '\n';
    prog->options += options[i];
  }
  return scripted_status("nvrtcCompileProgram");
}

FAKE_EXPORT int nvrtcGetPTXSize(Program*, std::size_t* size) {
  if (int s = scripted_status("nvrtcGetPTXSize")) return s;
  *size = ptx_text().size();
  return kSuccess;
}

FAKE_EXPORT int nvrtcGetPTX(Program*, char* out) {
  if (int s = scripted_status("nvrtcGetPTX")) return s;
  const std::string text = ptx_text();
  std::memcpy(out, text.data(), text.size());
  return kSuccess;
}

FAKE_EXPORT int nvrtcGetProgramLogSize(Program* prog, std::size_t* size) {
  if (int s = scripted_status("nvrtcGetProgramLogSize")) return s;
  *size = log_text(*prog).size();
  return kSuccess;
}

#ifndef FAKE_NVRTC_WITHOUT_LOG
FAKE_EXPORT int nvrtcGetProgramLog(Program* prog, char* out) {
  if (int s = scripted_status("nvrtcGetProgramLog")) return s;
  const std::string text = log_text(*prog);
  std::memcpy(out, text.data(), text.size());
  return kSuccess;
}
#endif

FAKE_EXPORT int nvrtcDestroyProgram(Program** prog) {
  if (int s = scripted_status("nvrtcDestroyProgram")) return s;  // the program leaks, as NVRTC's would
  delete *prog;
  *prog = nullptr;
  return kSuccess;
}
