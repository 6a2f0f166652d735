#pragma once
// Run-time loading of shared libraries (dlopen/dlsym/dlclose). Errors carry the
// loader's own text, captured right after the failing call.
#include <expected>
#include <string>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Opens `path` (a file name is searched on the loader's path). The error is the
  // loader's message.
  static std::expected<DynamicLibrary, std::string> open(const std::string& path);

  // Address of `name`, or the loader's message.
  std::expected<void*, std::string> symbol(const char* name) const;

  bool is_open() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // Keeps the library loaded for the rest of the process (for tables that live
  // in process-wide once-cells and are never torn down).
  void leak() { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
  std::string path_;
};

bool file_exists(const std::string& path);

}  // namespace platform
