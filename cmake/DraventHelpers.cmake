# dravent_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per component; headers are included as "<component>/<file>.hpp"
# relative to src/.
function(dravent_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# dravent_add_gtest(<name> SOURCES ... DEPS ...)
# A GoogleTest executable registered with CTest, test by test.
function(dravent_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  # A renamed or deleted test file must fail configuring, not drop its coverage quietly.
  foreach(src IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${name}: missing test source ${src}")
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
