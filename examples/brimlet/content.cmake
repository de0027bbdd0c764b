# The example game's content library: the content manifest and its asset checks.
add_library(brimlet_content STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/asset_admission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bounded_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/content_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/manifest_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/manifest_text.cpp)
add_library(brimlet::content ALIAS brimlet_content)
target_include_directories(brimlet_content
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(brimlet_content PUBLIC quarn_flags PRIVATE quarn::asset quarn::core fmt::fmt)

quarn_add_tests(brimlet_content_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/content_manifest_test.cpp
  DEPS brimlet::content quarn::asset_test_writer)
if(TARGET brimlet_content_tests)
  target_include_directories(brimlet_content_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
endif()
