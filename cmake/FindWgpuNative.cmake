# Finds wgpu-native as shipped by the pinned `wgpu` Python package: its shared
# library and the webgpu.h / wgpu.h headers. Nothing of it is copied into the repo.
#   WgpuNative::WgpuNative  imported target, linked with an RPATH to its directory
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c "import os, wgpu; print(os.path.join(os.path.dirname(wgpu.__file__), 'resources'))"
  OUTPUT_VARIABLE _wgpu_resources OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _wgpu_rc ERROR_QUIET)

find_path(WgpuNative_INCLUDE_DIR NAMES webgpu.h wgpu.h HINTS "${_wgpu_resources}" NO_DEFAULT_PATH)
find_library(WgpuNative_LIBRARY NAMES wgpu_native-release wgpu_native HINTS "${_wgpu_resources}" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(WgpuNative REQUIRED_VARS WgpuNative_LIBRARY WgpuNative_INCLUDE_DIR
  REASON_FAILURE_MESSAGE
    "the Python package `wgpu` (which ships wgpu-native) was not found by the interpreter ${Python3_EXECUTABLE}: install it there (see scripts/requirements.txt for the pinned version) or pass -DPython3_EXECUTABLE=<the interpreter that has it>")

if(WgpuNative_FOUND AND NOT TARGET WgpuNative::WgpuNative)
  # The headers live beside the library; expose them as <webgpu/webgpu.h> style
  # includes would need a copy, so the directory itself is the include path.
  add_library(WgpuNative::WgpuNative SHARED IMPORTED)
  set_target_properties(WgpuNative::WgpuNative PROPERTIES
    IMPORTED_LOCATION "${WgpuNative_LIBRARY}"
    IMPORTED_NO_SONAME TRUE
    INTERFACE_INCLUDE_DIRECTORIES "${WgpuNative_INCLUDE_DIR}")
  get_filename_component(WgpuNative_LIBRARY_DIR "${WgpuNative_LIBRARY}" DIRECTORY)
  set(WgpuNative_LIBRARY_DIR "${WgpuNative_LIBRARY_DIR}" CACHE INTERNAL "")
endif()
