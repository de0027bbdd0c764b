# Page faults cost the virtual machines CI runs on 10–20 µs each, and the compiler touches one to
# two gigabytes per batch: with transparent huge pages on the compiler's and the linker's memory,
# a batch of quarn_sim compiles in a tenth less time (18.5 against 21.0 s, alternating on one
# processor; 8,600 page faults against 219,000). A small preloaded library asks for them (the
# allocator's own setting covers what it maps, the library the collector's maps); where huge pages
# are off or always on it changes nothing. The compiled code does not depend on it.
option(QUARN_COMPILER_HUGE_PAGES "Run the compiler and linker with transparent huge pages" ON)

# quarn_launcher_prefix(<var>): the launcher words that go before the compiler cache, if any.
function(quarn_launcher_prefix var)
  set(${var} "" PARENT_SCOPE)
  if(NOT QUARN_COMPILER_HUGE_PAGES OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  find_program(QUARN_ENV env)
  set(shim ${CMAKE_BINARY_DIR}/quarn_huge_pages.so)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/huge_pages.c)
  if(NOT EXISTS ${shim} OR ${source} IS_NEWER_THAN ${shim})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${shim} ${source}
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(WARNING "huge pages for the compiler: the preload library did not build: ${error}")
      file(REMOVE ${shim})
      return()
    endif()
  endif()
  if(QUARN_ENV)
    set(${var} ${QUARN_ENV} LD_PRELOAD=${shim} GLIBC_TUNABLES=glibc.malloc.hugetlb=1 PARENT_SCOPE)
  endif()
endfunction()
