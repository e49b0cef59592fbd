# Every outside library, found once; subsystems link the imported targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Torch REQUIRED)
find_package(Protobuf REQUIRED)

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(RUBBERBAND REQUIRED IMPORTED_TARGET rubberband)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# libtorch's exported flags are not ours to police.
add_library(snx_torch INTERFACE)
target_link_libraries(snx_torch INTERFACE ${TORCH_LIBRARIES})
target_include_directories(snx_torch SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})

# ONNX Runtime: ONNXRUNTIME_ROOT, or third_party/onnxruntime, or the system.
set(ONNXRUNTIME_ROOT "${CMAKE_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime install prefix")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS ${ONNXRUNTIME_ROOT}/include PATH_SUFFIXES onnxruntime onnxruntime/core/session)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime HINTS ${ONNXRUNTIME_ROOT}/lib)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found: run scripts/fetch_third_party.sh or set ONNXRUNTIME_ROOT")
endif()
add_library(snx_onnxruntime INTERFACE)
target_include_directories(snx_onnxruntime SYSTEM INTERFACE ${ONNXRUNTIME_INCLUDE_DIR})
target_link_libraries(snx_onnxruntime INTERFACE ${ONNXRUNTIME_LIBRARY})
get_filename_component(ONNXRUNTIME_LIBRARY_DIR ${ONNXRUNTIME_LIBRARY} DIRECTORY)

if(SONARIS_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Network Multimedia Test)
endif()
# The packaged library's SONAME is libonnxruntime.so.1 but it ships only as
# libonnxruntime.so: give the loader that name inside the build tree and point the
# run-time search path of everything linking ONNX Runtime at it.
if(NOT EXISTS ${ONNXRUNTIME_LIBRARY_DIR}/libonnxruntime.so.1 AND NOT APPLE)
  set(SNX_ORT_LINK_DIR ${CMAKE_BINARY_DIR}/onnxruntime_lib)
  file(MAKE_DIRECTORY ${SNX_ORT_LINK_DIR})
  file(CREATE_LINK ${ONNXRUNTIME_LIBRARY} ${SNX_ORT_LINK_DIR}/libonnxruntime.so.1 SYMBOLIC)
  target_link_options(snx_onnxruntime INTERFACE "LINKER:-rpath,${SNX_ORT_LINK_DIR}")
endif()
