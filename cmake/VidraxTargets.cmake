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

# Test code is built without optimisation: it is most of the build, and the
# libraries it drives keep the build's own settings.
function(vidrax_test_code target)
  vidrax_defaults(${target})
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# Every tests/<dir>/*_test.cpp becomes its own test executable, so one
# file's compile error never hides the other tests. Files in
# tests/<dir>/support/ are shared helpers (test seams), compiled once and
# linked into each as objects, so that self-registering seams stay in.
function(vidrax_test_dir dir)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/support/*.cpp)
  set(_support_lib)
  if(_support)
    set(_support_lib ${dir}_test_support)
    add_library(${_support_lib} OBJECT ${_support})
    vidrax_test_code(${_support_lib})
    target_include_directories(${_support_lib} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_support_lib} PRIVATE ${ARGN} vidrax_gtest_main)
  endif()
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    set(_exe ${dir}_${_n})
    add_executable(${_exe} ${_t})
    vidrax_test_code(${_exe})
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${_exe} PRIVATE ${_support_lib} ${ARGN} vidrax_gtest_main)
    add_test(NAME ${_exe} COMMAND ${_exe})
    set_tests_properties(${_exe} PROPERTIES LABELS ${dir} TIMEOUT 300
      ENVIRONMENT "VIDRAX_SOURCE_DIR=${CMAKE_SOURCE_DIR};VIDRAX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
