# quarn_embed_shader(<symbol> <stage> <source> NAMESPACE <ns> HEADER_DIR <dir> [INCLUDE_DIR <dir>]
#                    [DEFINES ...] [INCLUDES ...] HEADERS_VAR <var>)
# Compiles one GLSL entry point to SPIR-V for Vulkan 1.3 and embeds it as <ns>::shaders::<symbol> in
# <HEADER_DIR>/<symbol>.hpp; the header's path is appended to <var> in the caller's scope.
find_program(QUARN_GLSLC glslc REQUIRED)
set(QUARN_EMBED_SPIRV_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_spirv.cmake)

function(quarn_embed_shader symbol stage source)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER_DIR;INCLUDE_DIR;HEADERS_VAR" "DEFINES;INCLUDES" ${ARGN})
  set(spv ${CMAKE_CURRENT_BINARY_DIR}/shaders/${symbol}.spv)
  set(header ${ARG_HEADER_DIR}/${symbol}.hpp)
  set(flags "")
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND flags -D${d})
  endforeach()
  if(ARG_INCLUDE_DIR)
    list(APPEND flags -I ${ARG_INCLUDE_DIR})
  endif()
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/shaders
    COMMAND ${QUARN_GLSLC} -fshader-stage=${stage} --target-env=vulkan1.3 -Werror -O
            ${flags} -o ${spv} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${spv} -DOUTPUT=${header} -DSYMBOL=${symbol} -DNAMESPACE=${ARG_NAMESPACE}
            -P ${QUARN_EMBED_SPIRV_SCRIPT}
    DEPENDS ${source} ${QUARN_EMBED_SPIRV_SCRIPT} ${ARG_INCLUDES}
    COMMENT "Compiling shader ${symbol}" VERBATIM)
  set(${ARG_HEADERS_VAR} ${${ARG_HEADERS_VAR}} ${header} PARENT_SCOPE)
endfunction()
