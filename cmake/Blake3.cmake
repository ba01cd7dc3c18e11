# The official BLAKE3 C implementation with its SIMD code, as Debian ships it.
file(GLOB PB_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT PB_BLAKE3_DIRS)
list(GET PB_BLAKE3_DIRS -1 PB_BLAKE3_DIR)
if(NOT EXISTS ${PB_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${PB_BLAKE3_DIR}/blake3.c
  ${PB_BLAKE3_DIR}/blake3_dispatch.c
  ${PB_BLAKE3_DIR}/blake3_portable.c
  ${PB_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${PB_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -O3)
