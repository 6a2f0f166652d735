/*
 * Asks the dynamic loader which module covers an address and copies out the file name it recorded,
 * reporting an unknown address and a missing name as different errors.
 */
#include "platform/module_path.hpp"

#include <dlfcn.h>

namespace platform {

std::expected<std::string, ModulePathError> module_path_containing(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0)
    return std::unexpected(ModulePathError{ModulePathError::Kind::NoModule, "no loaded module contains the address"});
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return std::unexpected(ModulePathError{ModulePathError::Kind::NoPath, "the loader reports no file name"});
  return std::string(info.dli_fname);
}

}  // namespace platform
