/*
 * Owns one loader handle: open fills it, symbol looks names up through it, and the destructor or a
 * move assignment closes it. A null handle means there is nothing to close, the state left by a
 * move or leak().
 */
#include "platform/dynlib.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

namespace platform {

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

std::expected<DynamicLibrary, std::string> DynamicLibrary::open(const std::string& path) {
  // Drops any older error text, so a message read after the failure belongs to this dlopen.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return std::unexpected(std::string(e ? e : "unknown loader error"));
  }
  DynamicLibrary lib;
  lib.handle_ = h;
  lib.path_ = path;
  return lib;
}

std::expected<void*, std::string> DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return std::unexpected(std::string("library is not open"));
  // dlsym may return null without failing, so the error text, cleared first, tells the two cases
  // apart.
  dlerror();
  void* p = dlsym(handle_, name);
  if (const char* e = dlerror()) return std::unexpected(std::string(e));
  if (!p) return std::unexpected(std::string("symbol resolved to null: ") + name);
  return p;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace platform
