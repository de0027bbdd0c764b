// The showcase scene and its bookkeeping on the real local world; a scripted world behind the
// app's seam for refused submits and failing ticks.

#include <brimlet/ecology_scene.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_ecology/lib/ecology_state.hpp>
#include <quarn_voxel/brick.hpp>

#include "eco_test_world.hpp"

namespace {

using brimlet::ecology_scene::build_ecology_scene;
using quarn_client::ecology_demo::EcologyShowcaseApp;
using quarn_client::ecology_demo::ShowcaseHooks;
using quarn_client::ecology_demo::ShowcaseWorld;
using quarn_client::window::KeyCode;
using quarn_voxel::GlobalCell;
using brimlet_eco_test::EcoSceneScriptedWorld;
using brimlet_eco_test::eco_scene_scripted;

std::unique_ptr<EcologyShowcaseApp> eco_scene_start(ShowcaseHooks hooks = {}) {
    auto app = EcologyShowcaseApp::start(build_ecology_scene(), std::move(hooks));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message());
    return app ? std::move(*app) : nullptr;
}

quarn_voxel::CellSample eco_scene_sample(const quarn_voxel::Volume& v, GlobalCell c) { return *v.sample(c); }

std::size_t eco_scene_count(const std::vector<quarn_render::CubeInstance>& cubes, std::uint32_t material,
                            float size_x) {
    std::size_t n = 0;
    for (const auto& c : cubes)
        n += c.material == material && c.size[0] == size_x;
    return n;
}

TEST(EcologyScene, TerrainColumnsAndSoilValues) {
    const auto scene = build_ecology_scene();
    struct Case {
        std::int64_t x, z, h;
    };
    for (Case c : {Case{0, 0, 4}, Case{63, 0, 6}, Case{0, 63, 5}, Case{63, 63, 7}, Case{32, 32, 6}}) {
        EXPECT_EQ(brimlet::ecology_scene::ground_height(c.x, c.z), c.h);
        const auto& v = scene.world.volume;
        EXPECT_EQ(eco_scene_sample(v, {c.x, c.h, c.z}), quarn_voxel::CellSample::solid(104)) << c.x << "," << c.z;
        EXPECT_EQ(eco_scene_sample(v, {c.x, c.h - 1, c.z}), quarn_voxel::CellSample::solid(2));
        EXPECT_EQ(eco_scene_sample(v, {c.x, 0, c.z}), quarn_voxel::CellSample::solid(2));
        EXPECT_TRUE(eco_scene_sample(v, {c.x, c.h + 1, c.z}).is_empty());
        EXPECT_TRUE(eco_scene_sample(v, {c.x, 95, c.z}).is_empty());
    }
    ASSERT_EQ(scene.inputs.soil_values.size(), 4096u);
    for (const auto& [cell, value] : scene.inputs.soil_values) {
        EXPECT_EQ(value, 128);
        EXPECT_EQ(cell.y, brimlet::ecology_scene::ground_height(cell.x, cell.z));
    }
    EXPECT_TRUE(scene.inputs.blocked.empty());
    EXPECT_TRUE(scene.inputs.holds.empty());
}

TEST(EcologyScene, FreshSceneHasItsTreePatchAndMaterials) {
    const auto scene = build_ecology_scene();
    ASSERT_EQ(scene.state.trees.size(), 1u);
    const auto& [tree_id, tree] = *scene.state.trees.begin();
    EXPECT_EQ(tree_id, 1u);
    EXPECT_EQ(tree.root, (GlobalCell{32, 7, 32}));
    EXPECT_EQ(tree.grown, 0u);
    ASSERT_EQ(scene.state.patches.size(), 1u);
    EXPECT_EQ(scene.patch, 2u);
    const auto& patch = scene.state.patches.at(2);
    EXPECT_EQ(patch.stock, 100);
    EXPECT_EQ(patch.capacity, 100);
    EXPECT_EQ(patch.cell, (GlobalCell{40, 7, 32}));
    EXPECT_EQ(scene.grass_material, 214);
    EXPECT_EQ(scene.leaf_material, 112);
    EXPECT_EQ(scene.focus, (GlobalCell{32, 7, 32}));
    const auto* moss = scene.world.materials.get(214);
    ASSERT_NE(moss, nullptr);
    EXPECT_EQ(moss->name, "moss");
    EXPECT_EQ(scene.world.materials.get(112)->name, "foliage.oak.v00");
    EXPECT_EQ(scene.world.materials.get(3)->name, "wood");
    EXPECT_EQ(scene.world.cell_bounds, (quarn_sim::CellBounds{{0, 0, 0}, {63, 95, 63}}));
}

TEST(EcologyScene, StartPlacesTheCameraOnTheTree) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // Eye = target + (4.5, 2.5, 6.0) with target (8.125, 3.175, 8.125).
    EXPECT_FLOAT_EQ(app->camera.eye[0], 12.625f);
    EXPECT_FLOAT_EQ(app->camera.eye[1], 5.675f);
    EXPECT_FLOAT_EQ(app->camera.eye[2], 14.125f);
    const auto f = app->camera.forward();
    const float n = std::sqrt(4.5f * 4.5f + 2.5f * 2.5f + 6.0f * 6.0f);
    EXPECT_NEAR(f[0], -4.5f / n, 1e-5f);
    EXPECT_NEAR(f[1], -2.5f / n, 1e-5f);
    EXPECT_NEAR(f[2], -6.0f / n, 1e-5f);
    EXPECT_FLOAT_EQ(app->camera.fov_y, 1.0471976f);
    EXPECT_FLOAT_EQ(app->camera.aspect, 1.7777778f);
    EXPECT_EQ(app->status, "Showcase ready");
    EXPECT_EQ(app->next_request_id, 1u);
    EXPECT_TRUE(app->cubes_dirty);
    EXPECT_FALSE(app->cubes.empty());
    EXPECT_EQ(app->status_line(),
              "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 1 (Some(Seedling)) · seeds 0 · Showcase ready");
}

TEST(EcologyScene, WorldStartFailureIsAnEcologySimulationError) {
    ShowcaseHooks hooks;
    hooks.start_world = [](quarn_sim::WorldSetup) -> std::expected<std::unique_ptr<ShowcaseWorld>, std::string> {
        return std::unexpected(std::string("terrain has no solid cell"));
    };
    auto app = EcologyShowcaseApp::start(build_ecology_scene(), std::move(hooks));
    ASSERT_FALSE(app);
    EXPECT_TRUE(app.error().is<quarn_client::window::ClientRunError::Render>());
    EXPECT_EQ(app.error().message(), "rendering failed: ecology simulation: terrain has no solid cell");
}

TEST(EcologyScene, AdvanceSplitsIntoSteps) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    app->advance_ecology(0);
    EXPECT_EQ(app->state.clock_ms, 0u);
    EXPECT_EQ(app->state.pending_ms, 0u);
    app->cubes_dirty = false;
    app->advance_ecology(0);
    EXPECT_FALSE(app->cubes_dirty);
    // 1000, 1000 and 500: two whole steps and half a step pending.
    app->advance_ecology(2500);
    EXPECT_EQ(app->state.clock_ms, 2000u);
    EXPECT_EQ(app->state.pending_ms, 500u);
}

TEST(EcologyScene, KeysAtTheirLimits) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    app->handle_key(KeyCode::Period);
    EXPECT_EQ(app->state.clock_ms, 0u);
    app->handle_key(KeyCode::Minus);
    EXPECT_EQ(app->speed, 0);
    for (KeyCode k : {KeyCode::Equal, KeyCode::NumpadAdd, KeyCode::Equal})
        app->handle_key(k);
    EXPECT_EQ(app->speed, 2);
    app->handle_key(KeyCode::NumpadSubtract);
    EXPECT_EQ(app->speed, 1);
    app->handle_key(KeyCode::Space);
    EXPECT_TRUE(app->paused);
    app->handle_key(KeyCode::Period);
    EXPECT_EQ(app->state.clock_ms, 1000u);
    app->handle_key(KeyCode::Space);
    EXPECT_FALSE(app->paused);
    EXPECT_TRUE(app->status_line().starts_with("LIVE · ecology 1.0s · 4× · grass 100 / 100")) << app->status_line();
}

TEST(EcologyScene, HarvestShowsTheAmountTakenAndTheBlades) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    EXPECT_EQ(eco_scene_count(app->cubes, 214, 0.02f), 81u * 3);
    app->state.patches.at(2).stock = 50;
    app->rebuild_cubes();
    // floor(50 × 81 / 100) = 40 positions of three blades.
    EXPECT_EQ(eco_scene_count(app->cubes, 214, 0.02f), 120u);
    app->inputs.blocked.insert({36, 6, 28});
    app->rebuild_cubes();
    EXPECT_EQ(eco_scene_count(app->cubes, 214, 0.02f), 117u);
    app->state.patches.at(2).stock = 10;
    app->handle_key(KeyCode::KeyH);
    EXPECT_EQ(app->status, "Harvested 10 grass biomass");
    app->handle_key(KeyCode::KeyH);
    EXPECT_EQ(app->status, "Harvested 0 grass biomass");
    EXPECT_EQ(eco_scene_count(app->cubes, 214, 0.02f), 0u);
    EXPECT_NE(app->status_line().find("grass 0 / 100"), std::string::npos);
}

TEST(EcologyScene, SproutIsDrawnUntilItsSurfaceIsBlocked) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // The stem in wood, two leaves beside it.
    EXPECT_EQ(eco_scene_count(app->cubes, 3, 0.025f), 1u);
    EXPECT_EQ(eco_scene_count(app->cubes, 112, 0.075f), 2u);
    app->inputs.blocked.insert({32, 7, 32});
    app->rebuild_cubes();
    EXPECT_EQ(eco_scene_count(app->cubes, 3, 0.025f), 0u);
    EXPECT_EQ(eco_scene_count(app->cubes, 112, 0.075f), 0u);
}

TEST(EcologyScene, CutBeforeGrowthAndStatusWithoutTrees) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->status, "No grown branch to cut yet");
    EXPECT_FALSE(app->branch_cut_done);
    EXPECT_EQ(app->next_request_id, 1u);
    app->state.trees.clear();
    app->handle_key(KeyCode::KeyX);
    EXPECT_FALSE(app->root_destroyed);
    EXPECT_EQ(app->status_line(),
              "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 0 (None) · seeds 0 · No grown branch to cut yet");
}

TEST(EcologyScene, RefusedSubmitShowsItsTextAndRefusesTheProposal) {
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    world->refuse_submit = "intent queue is full (256 pending)";
    app->advance_ecology(1000);
    EXPECT_EQ(app->status, "rendering failed: intent queue is full (256 pending)");
    // One submit, no tick; the proposal refused leaves the tree ungrown.
    EXPECT_EQ(world->submits, 1);
    EXPECT_EQ(world->ticks, 0);
    EXPECT_EQ(app->state.trees.at(1).grown, 0u);
    EXPECT_EQ(app->next_request_id, 2u);
    // The root carve fails the same way and may be tried again.
    app->handle_key(KeyCode::KeyX);
    EXPECT_EQ(app->status, "rendering failed: intent queue is full (256 pending)");
    EXPECT_FALSE(app->root_destroyed);
    EXPECT_TRUE(app->state.trees.at(1).alive);
}

TEST(EcologyScene, TickFailureStopsTheProposal) {
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    world->fail_tick = "tick counter exhausted";
    app->advance_ecology(1000);
    EXPECT_EQ(app->status, "rendering failed: tick counter exhausted");
    EXPECT_EQ(world->submits, 1);
    EXPECT_EQ(world->ticks, 1);
    EXPECT_EQ(app->state.trees.at(1).grown, 0u);
    EXPECT_FALSE(app->paused);
}

TEST(EcologyScene, GrowthIsCommittedCellByCellThroughTheWorld) {
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    app->cubes_dirty = false;
    app->advance_ecology(1000);
    EXPECT_EQ(app->status, "Tree grew 5 connected 25 cm wood cells");
    const auto& tree = app->state.trees.at(1);
    EXPECT_EQ(tree.grown, 5u);
    // One submit and one tick per cell, each committed.
    EXPECT_EQ(world->submits, 5);
    EXPECT_EQ(world->ticks, 5);
    EXPECT_EQ(app->next_request_id, 6u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(eco_scene_sample(app->world->terrain(), tree.cells[i].cell), quarn_voxel::CellSample::solid(3)) << i;
    EXPECT_TRUE(eco_scene_sample(app->world->terrain(), tree.cells[5].cell).is_empty());
    // The sprout gives way to foliage on the grown tip.
    EXPECT_TRUE(app->cubes_dirty);
    EXPECT_EQ(eco_scene_count(app->cubes, 3, 0.025f), 0u);
    EXPECT_GT(eco_scene_count(app->cubes, 112, 0.18f) + eco_scene_count(app->cubes, 112, 0.22f), 0u);
}

TEST(EcologyScene, BranchCutWaitsForABranchAndHappensOnce) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // Two seconds grow ten trunk cells, all in the root's column.
    app->advance_ecology(2000);
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->status, "No grown branch to cut yet");
    EXPECT_FALSE(app->branch_cut_done);
    app->advance_ecology(10000);
    const std::uint64_t next = app->next_request_id;
    app->handle_key(KeyCode::KeyB);
    ASSERT_EQ(app->status, "Branch cut; removed branch stays removed");
    EXPECT_TRUE(app->branch_cut_done);
    EXPECT_EQ(app->next_request_id, next + 1);
    const auto& tree = app->state.trees.at(1);
    // The carved cell is the first cut one: off the root's column and air now.
    const auto first_cut = std::find_if(tree.cells.begin(), tree.cells.end(), [](const auto& c) { return c.cut; });
    ASSERT_NE(first_cut, tree.cells.end());
    EXPECT_TRUE(first_cut->cell.x != tree.root.x || first_cut->cell.z != tree.root.z);
    EXPECT_TRUE(eco_scene_sample(app->world->terrain(), first_cut->cell).is_empty());
    app->status = "after";
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->status, "after");
    EXPECT_EQ(app->next_request_id, next + 1);

    app->handle_key(KeyCode::KeyX);
    EXPECT_EQ(app->status, "Root destroyed; this tree stops growing and seeding");
    EXPECT_TRUE(app->root_destroyed);
    EXPECT_FALSE(app->state.trees.at(1).alive);
    EXPECT_TRUE(eco_scene_sample(app->world->terrain(), tree.root).is_empty());
    app->handle_key(KeyCode::KeyX);
    EXPECT_EQ(app->next_request_id, next + 2);
}

TEST(EcologyScene, SecondTreeInTheSameBrickGoesStaleWhenTheFirstCommits) {
    // A second tree beside the first, in the same brick: one step proposes both on the same brick
    // revisions, so the first proposal's commits leave the second one stale.
    auto scene = build_ecology_scene();
    const auto second =
        quarn_ecology::lib::place_tree(scene.state, scene.world.volume, scene.species.at(1), scene.inputs, scene.config,
                                       GlobalCell{56, 8, 32});
    ASSERT_TRUE(second.has_value());
    EcoSceneScriptedWorld* world = nullptr;
    auto started = EcologyShowcaseApp::start(std::move(scene), eco_scene_scripted(world));
    ASSERT_TRUE(started && world) << (started ? "" : started.error().message());
    auto& app = *started;

    // The step is deterministic: run on a copy, it shows the proposals the app is about to get.
    auto preview_state = app->state;
    const auto preview = preview_state.step(app->world->terrain(), app->species, app->inputs, app->config, 1000);
    ASSERT_TRUE(preview.has_value());
    ASSERT_EQ(preview->proposals.size(), 2u);
    const auto& first = preview->proposals[0];
    const auto& later = preview->proposals[1];
    ASSERT_EQ(later.tree, *second);
    ASSERT_EQ(first.tree, 1u);
    const quarn_voxel::BrickCoord shared{1, 0, 1};
    for (const auto* p : {&first, &later})
        ASSERT_TRUE(std::any_of(p->bricks.begin(), p->bricks.end(), [&](const auto& b) { return b.brick == shared; }));
    ASSERT_TRUE(later.still_valid(app->world->terrain(), app->inputs));
    ASSERT_FALSE(later.writes.empty());

    app->advance_ecology(1000);
    // Only the first proposal reached the world, one tick per cell.
    EXPECT_EQ(world->submits, static_cast<int>(first.writes.size()));
    EXPECT_EQ(world->ticks, world->submits);
    EXPECT_EQ(app->state.trees.at(1).grown, first.writes.size());
    EXPECT_EQ(app->status, fmt::format("Tree grew {} connected 25 cm wood cells", first.writes.size()));
    // The second is stale now: nothing of it was written or counted as grown.
    EXPECT_FALSE(later.still_valid(app->world->terrain(), app->inputs));
    EXPECT_EQ(app->state.trees.at(*second).grown, 0u);
    for (const auto& write : later.writes)
        EXPECT_TRUE(eco_scene_sample(app->world->terrain(), write.cell).is_empty());
    EXPECT_EQ(app->next_request_id, first.writes.size() + 1);
}

} // namespace
