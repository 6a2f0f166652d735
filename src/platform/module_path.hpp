#pragma once
// The file of the loaded module (shared library or executable) that holds a given
// code address: lets a library loaded by bare name find files installed next to it.
#include <expected>
#include <string>

namespace platform {

struct ModulePathError {
  enum class Kind {
    NoModule,  // no loaded module contains the address
    NoPath,    // the module is known but has no file name
  };
  Kind kind = Kind::NoModule;
  std::string text;
};

std::expected<std::string, ModulePathError> module_path_containing(const void* address);

}  // namespace platform
