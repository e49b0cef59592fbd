# Common flags for our own targets.
add_library(snx_flags INTERFACE)
target_compile_options(snx_flags INTERFACE -Wall -Wextra)
# GCC 12 reports -Wrestrict on ordinary std::string concatenation once inlined at -O3
# (a known false positive); it stays a warning, never an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  target_compile_options(snx_flags INTERFACE -Wno-error=restrict)
endif()
if(SONARIS_WERROR)
  target_compile_options(snx_flags INTERFACE -Werror)
endif()
if(SONARIS_SANITIZE)
  target_compile_options(snx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(snx_flags INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(snx_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)

option(SONARIS_PCH "Precompiled torch header for torch-heavy targets" ON)
# One precompiled <torch/torch.h>, reused by every target that asks for it.
function(snx_use_torch_pch target)
  if(NOT SONARIS_PCH)
    return()
  endif()
  if(NOT TARGET snx_torch_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/snx_torch_pch.cpp "// precompiled torch header\n")
    add_library(snx_torch_pch OBJECT ${CMAKE_BINARY_DIR}/snx_torch_pch.cpp)
    target_link_libraries(snx_torch_pch PRIVATE snx_flags snx_torch)
    target_precompile_headers(snx_torch_pch PRIVATE <torch/torch.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM snx_torch_pch)
endfunction()

# A library made of every source in the calling folder: static, or with SHARED_PART the
# objects of one part of the shared torch-free library (sonaris_core, see the top level),
# which then stands behind the folder's name.
function(snx_library name)
  cmake_parse_arguments(A "SHARED_PART" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(A_SHARED_PART)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name}_objs OBJECT ${srcs})
    target_link_libraries(${name}_objs PUBLIC snx_flags ${A_DEPS})
    set_property(GLOBAL APPEND PROPERTY SNX_SHARED_PARTS ${name}_objs)
    set_property(GLOBAL APPEND PROPERTY SNX_SHARED_DEPS ${A_DEPS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE sonaris_core)
  elseif(srcs)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC snx_flags ${A_DEPS})
  else()
    # nothing built here yet
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE snx_flags ${A_DEPS})
  endif()
endfunction()

# A GoogleTest executable made of every test source in the calling folder.
function(snx_test name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()  # no tests written here yet
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE snx_flags GTest::gtest GTest::gmock GTest::gtest_main ${A_DEPS})
  target_compile_definitions(${name} PRIVATE
    SONARIS_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    SONARIS_TEST_TMP="${CMAKE_BINARY_DIR}/test_tmp")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test_tmp")
endfunction()
