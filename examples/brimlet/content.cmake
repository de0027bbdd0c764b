# The example game's content library: the content manifest and its asset checks, the material
# palette, the scenario notices. Each module keeps its own lists.
set(BRIMLET_CONTENT_MANIFEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/asset_admission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/bounded_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/content_manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/manifest_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/manifest_text.cpp)
set(BRIMLET_CONTENT_GAME_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/game.cpp)
set(BRIMLET_CONTENT_AUDIO_CATALOGUE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/audio_catalogue.cpp)
set(BRIMLET_CONTENT_PACK_VIEW_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/pack_view/pack_pieces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pack_view/item_catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pack_view/item_icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pack_view/item_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pack_view/brimlet_pack_view.cpp)
set(BRIMLET_CONTENT_SCENARIO_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/scenario.cpp)
set(BRIMLET_CONTENT_ANIMAL_VISUAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/animal_visual.cpp)
set(BRIMLET_CONTENT_ANIMAL_VIEW_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/animal_view.cpp)
set(BRIMLET_CONTENT_PLAYER_VIEW_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/player_body_view.cpp)

set(BRIMLET_CONTENT_MANIFEST_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/content_manifest_test.cpp)
set(BRIMLET_CONTENT_GAME_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/palette_test.cpp)
set(BRIMLET_CONTENT_AUDIO_CATALOGUE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/audio_catalogue_test.cpp)
set(BRIMLET_CONTENT_PACK_VIEW_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/pack_pieces_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/brimlet_pack_view_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/item_models_test.cpp)
set(BRIMLET_CONTENT_SCENARIO_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/scenario_hud_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/content_views_test.cpp)

set(BRIMLET_CONTENT_ANIMAL_VISUAL_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/animal_visual_test.cpp)
set(BRIMLET_CONTENT_ANIMAL_VIEW_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/animal_view_test.cpp)
set(BRIMLET_CONTENT_PLAYER_VIEW_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/player_body_view_test.cpp)
set(BRIMLET_CONTENT_MODEL_TOOL_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/pack_models_test.cpp)

set(BRIMLET_CONTENT_BENCHES
  ${CMAKE_CURRENT_LIST_DIR}/bench/palette_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench/audio_catalogue_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench/pack_view_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench/body_views_bench.cpp)

# The item models: hand-written descriptions packed into QNVX assets by pack_models, every build,
# and compiled into the library as byte arrays.
set(BRIMLET_ITEM_MODEL_FILES
  ${CMAKE_CURRENT_LIST_DIR}/content/models/shovel.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/axe.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/compass.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/compass_needle.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/paper_note.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/stick.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/log.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/stone.json)
find_package(nlohmann_json REQUIRED)
add_executable(brimlet_pack_models ${CMAKE_CURRENT_LIST_DIR}/tools/pack_models.cpp)
target_link_libraries(brimlet_pack_models PRIVATE quarn_flags quarn::asset quarn::asset_test_writer
  nlohmann_json::nlohmann_json fmt::fmt)
# Only for the shared limits of the animal visual's header.
target_include_directories(brimlet_pack_models PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)

# brimlet_pack_models_source(<output> <function> <comment> <description>...): the rule that packs
# the descriptions into one generated source defining <function>.
function(brimlet_pack_models_source output function comment)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND brimlet_pack_models --function ${function} ${output} ${ARGN}
    DEPENDS brimlet_pack_models ${ARGN}
    COMMENT ${comment})
endfunction()

set(BRIMLET_ITEM_ASSETS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/item_assets.cpp)
brimlet_pack_models_source(${BRIMLET_ITEM_ASSETS_SOURCE} embedded_item_assets "Packing the example's item models"
  ${BRIMLET_ITEM_MODEL_FILES})

# The articulated models of the six creatures and the player's body, packed by the same tool.
set(BRIMLET_BODY_MODEL_FILES
  ${CMAKE_CURRENT_LIST_DIR}/content/models/deer.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/crow.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/trout.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/bear.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/snow_leopard.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/wolf.json
  ${CMAKE_CURRENT_LIST_DIR}/content/models/player.json)
set(BRIMLET_BODY_ASSETS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/body_assets.cpp)
brimlet_pack_models_source(${BRIMLET_BODY_ASSETS_SOURCE} embedded_body_assets
  "Packing the example's creature and player models" ${BRIMLET_BODY_MODEL_FILES})

find_package(PNG REQUIRED)
add_library(brimlet_content STATIC
  ${BRIMLET_CONTENT_MANIFEST_SOURCES} ${BRIMLET_CONTENT_GAME_SOURCES} ${BRIMLET_CONTENT_AUDIO_CATALOGUE_SOURCES}
  ${BRIMLET_CONTENT_PACK_VIEW_SOURCES} ${BRIMLET_CONTENT_SCENARIO_SOURCES} ${BRIMLET_ITEM_ASSETS_SOURCE}
  ${BRIMLET_CONTENT_ANIMAL_VISUAL_SOURCES} ${BRIMLET_CONTENT_ANIMAL_VIEW_SOURCES} ${BRIMLET_CONTENT_PLAYER_VIEW_SOURCES}
  ${BRIMLET_BODY_ASSETS_SOURCE})
add_library(brimlet::content ALIAS brimlet_content)
target_include_directories(brimlet_content
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(brimlet_content
  PUBLIC quarn_flags quarn::voxel quarn::client quarn::asset
  PRIVATE quarn::sim quarn::worldgen quarn::protocol quarn::core fmt::fmt PNG::PNG)
quarn_unity_library(brimlet_content)
# The audio folder the program falls back to: the one the build fills beside the program.
target_compile_definitions(brimlet_content PRIVATE
  BRIMLET_AUDIO_FALLBACK_DIR="${CMAKE_CURRENT_BINARY_DIR}/src/bin/brimlet-client/assets/audio")

quarn_add_tests(brimlet_content_tests
  SOURCES ${BRIMLET_CONTENT_MANIFEST_TESTS} ${BRIMLET_CONTENT_GAME_TESTS} ${BRIMLET_CONTENT_AUDIO_CATALOGUE_TESTS}
    ${BRIMLET_CONTENT_PACK_VIEW_TESTS} ${BRIMLET_CONTENT_SCENARIO_TESTS} ${BRIMLET_CONTENT_ANIMAL_VISUAL_TESTS}
    ${BRIMLET_CONTENT_ANIMAL_VIEW_TESTS} ${BRIMLET_CONTENT_PLAYER_VIEW_TESTS} ${BRIMLET_CONTENT_MODEL_TOOL_TESTS}
  DEPS brimlet::content quarn::asset_test_writer quarn::asset quarn::protocol PNG::PNG spdlog::spdlog)
if(TARGET brimlet_content_tests)
  target_include_directories(brimlet_content_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src)
  target_compile_definitions(brimlet_content_tests PRIVATE BRIMLET_PACK_MODELS_BIN="$<TARGET_FILE:brimlet_pack_models>")
  add_dependencies(brimlet_content_tests brimlet_pack_models)
endif()
quarn_add_bench(brimlet_content_bench SOURCES ${BRIMLET_CONTENT_BENCHES}
  DEPS brimlet::content quarn::asset quarn::asset_test_writer quarn::protocol)

# The recordings: synthesised by make_sounds into assets/audio beside the program (the catalogue's
# fallback folder too), every build, from nothing outside the project.
pkg_check_modules(BRIMLET_VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
set(BRIMLET_AUDIO_DIR ${CMAKE_CURRENT_BINARY_DIR}/src/bin/brimlet-client/assets/audio)
add_executable(brimlet_make_sounds ${CMAKE_CURRENT_LIST_DIR}/tools/make_sounds.cpp)
target_link_libraries(brimlet_make_sounds PRIVATE quarn_flags quarn::client_ogg_writer)
add_custom_command(OUTPUT ${BRIMLET_AUDIO_DIR}/.made
  COMMAND brimlet_make_sounds ${BRIMLET_AUDIO_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${BRIMLET_AUDIO_DIR}/.made
  DEPENDS brimlet_make_sounds
  COMMENT "Synthesising the example's recordings")
add_custom_target(brimlet_sounds ALL DEPENDS ${BRIMLET_AUDIO_DIR}/.made)
install(DIRECTORY ${BRIMLET_AUDIO_DIR} DESTINATION bin/assets PATTERN ".made" EXCLUDE)

if(TARGET quarn_client_window)
  quarn_add_tests(brimlet_content_sound_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/recordings_test.cpp
    DEPS brimlet::content quarn::client_window PkgConfig::BRIMLET_VORBISFILE)
  if(TARGET brimlet_content_sound_tests)
    add_dependencies(brimlet_content_sound_tests brimlet_sounds)
  endif()
endif()

# The ecology showcase's scene on the window library, its tests (the scene on the real world,
# the window's logic, the capture and the window through the program) and its benchmarks in the
# window library's benchmark executable.
set(BRIMLET_ECOLOGY_SCENE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/ecology_scene.cpp)
set(BRIMLET_ECOLOGY_SCENE_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/tests/ecology/ecology_scene_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/ecology/showcase_window_test.cpp)
if(TARGET quarn_client_window)
  add_library(brimlet_ecology_scene STATIC ${BRIMLET_ECOLOGY_SCENE_SOURCES})
  add_library(brimlet::ecology_scene ALIAS brimlet_ecology_scene)
  target_include_directories(brimlet_ecology_scene PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
  target_link_libraries(brimlet_ecology_scene PUBLIC quarn_flags quarn::client_window PRIVATE brimlet::content quarn::sim)
  quarn_add_tests(brimlet_ecology_tests SOURCES ${BRIMLET_ECOLOGY_SCENE_TESTS}
    DEPS brimlet::ecology_scene brimlet::content quarn::sim)
endif()
# The capture through the real program on lavapipe; the read-back waits without a limit of its own,
# so CTest's time-out bounds it. Its images are kept in build/evidence.
set(BRIMLET_ECOLOGY_CAPTURE_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/ecology/ecology_capture_test.cpp)
if(TARGET quarn_client_window AND QUARN_BUILD_TESTS)
  add_executable(brimlet_ecology_capture_tests ${BRIMLET_ECOLOGY_CAPTURE_TESTS})
  target_include_directories(brimlet_ecology_capture_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/bin/brimlet-client/tests)
  target_link_libraries(brimlet_ecology_capture_tests PRIVATE quarn_flags PNG::PNG nlohmann_json::nlohmann_json
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(brimlet_ecology_capture_tests PRIVATE
    BRIMLET_CLIENT_BIN="$<TARGET_FILE:brimlet-client>" BRIMLET_EVIDENCE_DIR="${PROJECT_SOURCE_DIR}/build/evidence")
  add_dependencies(brimlet_ecology_capture_tests brimlet-client)
  quarn_test_executable_settings(brimlet_ecology_capture_tests)
  gtest_discover_tests(brimlet_ecology_capture_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endif()

# The showcase window through the real program, driven over X with XTest: the "display" label.
set(BRIMLET_ECOLOGY_DISPLAY_TESTS ${CMAKE_CURRENT_LIST_DIR}/tests/ecology/showcase_display_test.cpp)
if(TARGET quarn_client_window AND QUARN_BUILD_TESTS)
  pkg_check_modules(BRIMLET_XTEST REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(brimlet_ecology_display_tests ${BRIMLET_ECOLOGY_DISPLAY_TESTS})
  target_link_libraries(brimlet_ecology_display_tests PRIVATE quarn_flags PkgConfig::BRIMLET_XTEST PNG::PNG
    GTest::gtest GTest::gtest_main)
  target_compile_definitions(brimlet_ecology_display_tests PRIVATE
    BRIMLET_CLIENT_BIN="$<TARGET_FILE:brimlet-client>" BRIMLET_EVIDENCE_DIR="${PROJECT_SOURCE_DIR}/build/evidence")
  add_dependencies(brimlet_ecology_display_tests brimlet-client)
  quarn_test_executable_settings(brimlet_ecology_display_tests)
  gtest_discover_tests(brimlet_ecology_display_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS display)
endif()

# The showcase's benchmarks run in the window library's benchmark executable on the real scene.
if(TARGET quarn_client_window_bench)
  target_sources(quarn_client_window_bench PRIVATE ${PROJECT_SOURCE_DIR}/quarn_client/bench/ecology_demo/showcase_bench.cpp)
  target_link_libraries(quarn_client_window_bench PRIVATE brimlet::ecology_scene)
endif()
