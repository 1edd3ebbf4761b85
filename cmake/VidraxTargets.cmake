# Shared helpers for the subsystem libraries, tests, benchmarks and fuzzers.

# Warnings stay at zero; only our own targets get them (not GoogleTest).
function(vidrax_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # Silent 64-to-32-bit truncation is what breaks on the 32-bit board.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wshorten-64-to-32)
  endif()
endfunction()

# One static library per subsystem, built from every .cpp in its folder and
# its subfolders.
function(vidrax_library name)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  vidrax_defaults(${name})
  target_link_libraries(${name} PUBLIC Threads::Threads ${ARGN})
endfunction()

# Every tests/<dir>/*_test.cpp becomes its own test executable, so one
# file's compile error never hides the other tests. Files in
# tests/<dir>/support/ are shared helpers (test seams) linked into each.
function(vidrax_test_dir dir)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe ${dir}_${_n})
    add_executable(${_exe} ${_t} ${_support})
    vidrax_defaults(${_exe})
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_exe} PRIVATE ${ARGN} vidrax_gtest_main)
    add_test(NAME ${_exe} COMMAND ${_exe})
    set_tests_properties(${_exe} PROPERTIES LABELS ${dir} TIMEOUT 300
      ENVIRONMENT "VIDRAX_SOURCE_DIR=${CMAKE_SOURCE_DIR};VIDRAX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
