# BLAKE3 from the C sources that Debian's librust-blake3-dev installs, with the x86-64 assembly
# and the runtime dispatch, built as a static library. Nothing of it is kept in this repository.
set(QUARN_BLAKE3_DIR "" CACHE PATH "Folder holding blake3.c and blake3.h")
if(NOT QUARN_BLAKE3_DIR)
  file(GLOB _blake3_candidates LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_candidates COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_candidates 0 _blake3_dir)
  set(QUARN_BLAKE3_DIR "${_blake3_dir}" CACHE PATH "Folder holding blake3.c and blake3.h" FORCE)
endif()
if(NOT EXISTS "${QUARN_BLAKE3_DIR}/blake3.c")
  message(FATAL_ERROR "BLAKE3 C sources not found; install librust-blake3-dev (scripts/install-deps.sh)")
endif()

set(_b3 ${QUARN_BLAKE3_DIR})
add_library(quarn_blake3_c STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
  ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
  ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
target_include_directories(quarn_blake3_c SYSTEM PUBLIC ${_b3})
set_target_properties(quarn_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_compile_options(quarn_blake3_c PRIVATE -w)
