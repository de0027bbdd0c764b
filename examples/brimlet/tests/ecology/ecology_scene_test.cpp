// The showcase scene and its bookkeeping on the real local world; a scripted world behind the
// app's seam for refused submits and failing ticks.

#include <brimlet/ecology_scene.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/window/bridge/instances.hpp>
#include <quarn_ecology/core/ecology_state.hpp>
#include <quarn_voxel/brick.hpp>

#include "../../../../quarn_client/tests/ecology_demo/showcase_test_access.hpp"
#include "eco_test_world.hpp"

namespace {

using Access = quarn_client::ecology_demo::EcologyShowcaseAppTestAccess;

using brimlet::ecology_scene::build_ecology_scene;
using quarn_client::ecology_demo::EcologyShowcaseApp;
using quarn_client::ecology_demo::ShowcaseHooks;
using quarn_client::ecology_demo::ShowcaseStartError;
using quarn_client::ecology_demo::ShowcaseWorld;
using quarn_client::window::KeyCode;
using quarn_voxel::GlobalCell;
using brimlet_eco_test::EcoSceneScriptedWorld;
using brimlet_eco_test::eco_scene_scripted;

// A failed start is recorded with EXPECT, which does not stop the test, and gives a null pointer;
// callers therefore assert on the result before using it.
std::unique_ptr<EcologyShowcaseApp> eco_scene_start(ShowcaseHooks hooks = {}) {
    auto app = EcologyShowcaseApp::start(build_ecology_scene(), std::move(hooks));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message());
    return app ? std::move(*app) : nullptr;
}

// The sample is dereferenced unchecked, so the cell must be one the volume can answer for.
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
    // The four corners and a middle column. In each one the surface cell at h holds 104, the cells
    // checked below it hold 2, and there is air from h + 1 upwards.
    for (Case c : {Case{0, 0, 4}, Case{63, 0, 6}, Case{0, 63, 5}, Case{63, 63, 7}, Case{32, 32, 6}}) {
        EXPECT_EQ(brimlet::ecology_scene::ground_height(c.x, c.z), c.h);
        const auto& v = scene.world.volume;
        EXPECT_EQ(eco_scene_sample(v, {c.x, c.h, c.z}), quarn_voxel::CellSample::solid(104)) << c.x << "," << c.z;
        EXPECT_EQ(eco_scene_sample(v, {c.x, c.h - 1, c.z}), quarn_voxel::CellSample::solid(2));
        EXPECT_EQ(eco_scene_sample(v, {c.x, 0, c.z}), quarn_voxel::CellSample::solid(2));
        EXPECT_TRUE(eco_scene_sample(v, {c.x, c.h + 1, c.z}).is_empty());
        EXPECT_TRUE(eco_scene_sample(v, {c.x, 95, c.z}).is_empty());
    }
    // One value for each of the 64 × 64 columns, and the loop below checks that each sits on the
    // surface cell of its column.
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
    // The ground at (32, 32) has height 6, so the root takes the first air cell above it, y = 7.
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
    // Both corners are inclusive: 0 to 63 gives the 64 columns a side that the soil values cover.
    EXPECT_EQ(scene.world.cell_bounds, (quarn_sim::CellBounds{{0, 0, 0}, {63, 95, 63}}));
}

// Cells are 0.25 m wide, so the centre of the root's column is 32.5 × 0.25 = 8.125, which is the
// target's x and z.
TEST(EcologyScene, StartPlacesTheCameraOnTheTree) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // Eye = target + (4.5, 2.5, 6.0) with target (8.125, 3.175, 8.125).
    EXPECT_FLOAT_EQ(app->camera().eye[0], 12.625f);
    EXPECT_FLOAT_EQ(app->camera().eye[1], 5.675f);
    EXPECT_FLOAT_EQ(app->camera().eye[2], 14.125f);
    const auto f = app->camera().forward();
    // The camera looks from the eye back to the target, so forward is the negated offset divided
    // by its length, √62.5 or about 7.91.
    const float n = std::sqrt(4.5f * 4.5f + 2.5f * 2.5f + 6.0f * 6.0f);
    EXPECT_NEAR(f[0], -4.5f / n, 1e-5f);
    EXPECT_NEAR(f[1], -2.5f / n, 1e-5f);
    EXPECT_NEAR(f[2], -6.0f / n, 1e-5f);
    // The angle is in radians, π / 3, and the aspect is 16 / 9.
    EXPECT_FLOAT_EQ(app->camera().fov_y, 1.0471976f);
    EXPECT_FLOAT_EQ(app->camera().aspect, 1.7777778f);
    EXPECT_EQ(app->ecology().status(), "Showcase ready");
    // Request ids start at 1, so later tests can read this counter as the number of requests spent
    // plus one.
    EXPECT_EQ(app->ecology().next_request_id(), 1u);
    EXPECT_TRUE(app->cubes().dirty());
    EXPECT_FALSE(app->cubes().list().empty());
    EXPECT_EQ(app->status_line(),
              "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 1 (Some(Seedling)) · seeds 0 · Showcase ready");
}

// The start hook's refusal must come back as the result of start, with its text kept at the end of
// the Render error's message, and no app is made.
TEST(EcologyScene, WorldStartFailureIsAnEcologySimulationError) {
    ShowcaseHooks hooks;
    hooks.start_world = [](quarn_sim::WorldSetup) -> std::expected<std::unique_ptr<ShowcaseWorld>, ShowcaseStartError> {
        return std::unexpected(ShowcaseStartError{ShowcaseStartError::Refused{"terrain has no solid cell"}});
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
    EXPECT_EQ(app->ecology().state().clock_ms, 0u);
    EXPECT_EQ(app->ecology().state().pending_ms, 0u);
    // Starting leaves the flag set, so it is cleared by hand here; otherwise the check after the
    // empty advance could not tell whether that advance had set it.
    Access::cubes_dirty(*app) = false;
    app->advance_ecology(0);
    EXPECT_FALSE(app->cubes().dirty());
    // 1000, 1000 and 500: two whole steps and half a step pending.
    app->advance_ecology(2500);
    // Only whole steps of 1000 ms reach the clock. The remaining 500 ms are kept as pending time
    // and are not lost.
    EXPECT_EQ(app->ecology().state().clock_ms, 2000u);
    EXPECT_EQ(app->ecology().state().pending_ms, 500u);
}

TEST(EcologyScene, KeysAtTheirLimits) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // Period steps the ecology only while the clock is paused; on a running clock it changes
    // nothing.
    app->handle_key(KeyCode::Period);
    EXPECT_EQ(app->ecology().state().clock_ms, 0u);
    // The speed is already at its lowest setting, 0, and must stay there.
    app->handle_key(KeyCode::Minus);
    EXPECT_EQ(app->clock().speed(), 0);
    // Three presses from 0 would reach 3, but the setting stops at 2. Equal and the numpad's plus
    // act alike.
    for (KeyCode k : {KeyCode::Equal, KeyCode::NumpadAdd, KeyCode::Equal})
        app->handle_key(k);
    EXPECT_EQ(app->clock().speed(), 2);
    app->handle_key(KeyCode::NumpadSubtract);
    EXPECT_EQ(app->clock().speed(), 1);
    app->handle_key(KeyCode::Space);
    EXPECT_TRUE(app->clock().paused());
    app->handle_key(KeyCode::Period);
    // While paused, the same key advances exactly one whole step of 1000 ms.
    EXPECT_EQ(app->ecology().state().clock_ms, 1000u);
    app->handle_key(KeyCode::Space);
    EXPECT_FALSE(app->clock().paused());
    // speed() is an index and not the factor: index 1 is shown as 4×, while index 0 was shown as
    // 1× at the start.
    EXPECT_TRUE(app->status_line().starts_with("LIVE · ecology 1.0s · 4× · grass 100 / 100")) << app->status_line();
}

TEST(EcologyScene, HarvestShowsTheAmountTakenAndTheBlades) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // A full stock fills all 81 positions with three blades each, 243 cubes 0.02 wide.
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 214, 0.02f), 81u * 3);
    // Changing the state through the test access bypasses the app, so the cube list stays old
    // until rebuild_cubes is called.
    Access::state(*app).patches.at(2).stock = 50;
    app->rebuild_cubes();
    // floor(50 × 81 / 100) = 40 positions of three blades.
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 214, 0.02f), 120u);
    // This cell lies four cells from the patch's own in both x and z. Blocking it removes one of
    // the 40 positions, and its three blades with it: 120 - 3 = 117.
    Access::inputs(*app).blocked.insert({36, 6, 28});
    app->rebuild_cubes();
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 214, 0.02f), 117u);
    // With little stock left, a harvest takes what there is and reports that amount, here 10. The
    // next one finds nothing, yet still reports, with 0.
    Access::state(*app).patches.at(2).stock = 10;
    app->handle_key(KeyCode::KeyH);
    EXPECT_EQ(app->ecology().status(), "Harvested 10 grass biomass");
    app->handle_key(KeyCode::KeyH);
    EXPECT_EQ(app->ecology().status(), "Harvested 0 grass biomass");
    // There is no rebuild_cubes call here: the key itself refreshes the list after a harvest.
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 214, 0.02f), 0u);
    EXPECT_NE(app->status_line().find("grass 0 / 100"), std::string::npos);
}

TEST(EcologyScene, SproutIsDrawnUntilItsSurfaceIsBlocked) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // The stem in wood, two leaves beside it.
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 3, 0.025f), 1u);
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 112, 0.075f), 2u);
    // Blocking the root's own cell hides the sprout, stem and leaves together, although the tree
    // itself stays in the state.
    Access::inputs(*app).blocked.insert({32, 7, 32});
    app->rebuild_cubes();
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 3, 0.025f), 0u);
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 112, 0.075f), 0u);
}

TEST(EcologyScene, CutBeforeGrowthAndStatusWithoutTrees) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // With nothing grown the key only sets the message: no request id is spent and the cut stays
    // available.
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->ecology().status(), "No grown branch to cut yet");
    EXPECT_FALSE(app->ecology().branch_cut_done());
    EXPECT_EQ(app->ecology().next_request_id(), 1u);
    // Without trees the root key has no target. It leaves the flag unset and the previous message
    // in place, and the status line shows the stage as None.
    Access::state(*app).trees.clear();
    app->handle_key(KeyCode::KeyX);
    EXPECT_FALSE(app->ecology().root_destroyed());
    EXPECT_EQ(app->status_line(),
              "LIVE · ecology 0.0s · 1× · grass 100 / 100 · plants 0 (None) · seeds 0 · No grown branch to cut yet");
}

TEST(EcologyScene, RefusedSubmitShowsItsTextAndRefusesTheProposal) {
    // The hook fills this pointer during start, so it is null before that; the assertion checks
    // both the app and the pointer.
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    world->refuse_submit = quarn_sim::SubmitError{quarn_sim::SubmitError::QueueFull{256}};
    app->advance_ecology(1000);
    EXPECT_EQ(app->ecology().status(), "rendering failed: intent queue is full (256 pending)");
    // One submit, no tick; the proposal refused leaves the tree ungrown.
    EXPECT_EQ(world->submits, 1);
    // The refusal ends the whole proposal at its first cell. The tree would otherwise have tried
    // five, as the growth test below shows for the same step.
    EXPECT_EQ(world->ticks, 0);
    EXPECT_EQ(app->ecology().state().trees.at(1).grown, 0u);
    // The id is spent even though the submit was refused: request 1 failed and the next one will
    // carry 2.
    EXPECT_EQ(app->ecology().next_request_id(), 2u);
    // The root carve fails the same way and may be tried again.
    app->handle_key(KeyCode::KeyX);
    EXPECT_EQ(app->ecology().status(), "rendering failed: intent queue is full (256 pending)");
    // The flag and the tree change only once the carve goes through, so a refused carve must leave
    // both as they were.
    EXPECT_FALSE(app->ecology().root_destroyed());
    EXPECT_TRUE(app->ecology().state().trees.at(1).alive);
}

TEST(EcologyScene, TickFailureStopsTheProposal) {
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    // Here the inner world accepts the submit and the failure comes from the tick after it, hence
    // one of each in the counts below.
    world->fail_tick = quarn_sim::TickError{quarn_sim::TickError::CounterExhausted{}};
    app->advance_ecology(1000);
    EXPECT_EQ(app->ecology().status(), "rendering failed: tick counter exhausted");
    EXPECT_EQ(world->submits, 1);
    EXPECT_EQ(world->ticks, 1);
    // A cell counts as grown only after its tick succeeds, so an accepted submit alone must not
    // raise this number.
    EXPECT_EQ(app->ecology().state().trees.at(1).grown, 0u);
    // A failed step is reported in the status and does not pause the clock.
    EXPECT_FALSE(app->clock().paused());
}

TEST(EcologyScene, GrowthIsCommittedCellByCellThroughTheWorld) {
    EcoSceneScriptedWorld* world = nullptr;
    auto app = eco_scene_start(eco_scene_scripted(world));
    ASSERT_TRUE(app && world);
    Access::cubes_dirty(*app) = false;
    app->advance_ecology(1000);
    EXPECT_EQ(app->ecology().status(), "Tree grew 5 connected 25 cm wood cells");
    const auto& tree = app->ecology().state().trees.at(1);
    // One step of 1000 ms grows five cells of the skeleton.
    EXPECT_EQ(tree.grown, 5u);
    // One submit and one tick per cell, each committed.
    EXPECT_EQ(world->submits, 5);
    EXPECT_EQ(world->ticks, 5);
    // Five cells used the ids 1 to 5, one each, so the next is 6.
    EXPECT_EQ(app->ecology().next_request_id(), 6u);
    // Growth follows the order of the skeleton's cell list: the first grown entries are wood in
    // the terrain, and the entry right after them is still air.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(eco_scene_sample(app->world().terrain(), tree.cells[i].cell), quarn_voxel::CellSample::solid(3)) << i;
    EXPECT_TRUE(eco_scene_sample(app->world().terrain(), tree.cells[5].cell).is_empty());
    // The sprout gives way to foliage on the grown tip.
    EXPECT_TRUE(app->cubes().dirty());
    // The stem's width disappears as soon as the tree has grown cells; from then on leaves of the
    // two foliage widths are drawn instead.
    EXPECT_EQ(eco_scene_count(app->cubes().list(), 3, 0.025f), 0u);
    EXPECT_GT(eco_scene_count(app->cubes().list(), 112, 0.18f) + eco_scene_count(app->cubes().list(), 112, 0.22f), 0u);
}

TEST(EcologyScene, BranchCutWaitsForABranchAndHappensOnce) {
    auto app = eco_scene_start();
    ASSERT_TRUE(app);
    // Two seconds grow ten trunk cells, all in the root's column.
    app->advance_ecology(2000);
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->ecology().status(), "No grown branch to cut yet");
    EXPECT_FALSE(app->ecology().branch_cut_done());
    // Another ten seconds bring the total to twelve, by which time the tree has cells outside the
    // root's column that can be cut.
    app->advance_ecology(10000);
    // Growth has used an amount of ids that is not fixed here, so the checks below count from this
    // value.
    const std::uint64_t next = app->ecology().next_request_id();
    app->handle_key(KeyCode::KeyB);
    ASSERT_EQ(app->ecology().status(), "Branch cut; removed branch stays removed");
    EXPECT_TRUE(app->ecology().branch_cut_done());
    EXPECT_EQ(app->ecology().next_request_id(), next + 1);
    // A reference into the app's state, so the cut and the root's end further down are seen
    // through it without fetching the tree again.
    const auto& tree = app->ecology().state().trees.at(1);
    // The carved cell is the first cut one: off the root's column and air now.
    const auto first_cut = std::find_if(tree.cells.begin(), tree.cells.end(), [](const auto& c) { return c.cut; });
    ASSERT_NE(first_cut, tree.cells.end());
    EXPECT_TRUE(first_cut->cell.x != tree.root.x || first_cut->cell.z != tree.root.z);
    EXPECT_TRUE(eco_scene_sample(app->world().terrain(), first_cut->cell).is_empty());
    // A marker text: if the second press did anything, even repeat its message, this would be
    // overwritten.
    Access::status(*app) = "after";
    app->handle_key(KeyCode::KeyB);
    EXPECT_EQ(app->ecology().status(), "after");
    EXPECT_EQ(app->ecology().next_request_id(), next + 1);

    app->handle_key(KeyCode::KeyX);
    EXPECT_EQ(app->ecology().status(), "Root destroyed; this tree stops growing and seeding");
    EXPECT_TRUE(app->ecology().root_destroyed());
    EXPECT_FALSE(app->ecology().state().trees.at(1).alive);
    EXPECT_TRUE(eco_scene_sample(app->world().terrain(), tree.root).is_empty());
    app->handle_key(KeyCode::KeyX);
    // One id for the branch and one for the root. The second press of the root key finds the root
    // already destroyed and spends none.
    EXPECT_EQ(app->ecology().next_request_id(), next + 2);
}

TEST(EcologyScene, SecondTreeInTheSameBrickGoesStaleWhenTheFirstCommits) {
    // A second tree beside the first, in the same brick: one step proposes both on the same brick
    // revisions, so the first proposal's commits leave the second one stale.
    auto scene = build_ecology_scene();
    // The tree is added to the scene's state before the app starts, so the app's first step has to
    // deal with both trees.
    const auto second =
        quarn_ecology::core::place_tree(scene.state, scene.world.volume, scene.species.at(1), scene.inputs, scene.config,
                                       GlobalCell{56, 8, 32});
    ASSERT_TRUE(second.has_value());
    EcoSceneScriptedWorld* world = nullptr;
    auto started = EcologyShowcaseApp::start(std::move(scene), eco_scene_scripted(world));
    ASSERT_TRUE(started && world) << (started ? "" : started.error().message());
    auto& app = *started;

    // The step is deterministic: run on a copy, it shows the proposals the app is about to get.
    auto preview_state = app->ecology().state();
    const auto preview = preview_state.step(app->world().terrain(), app->ecology().species(), app->ecology().inputs(), app->ecology().config(), 1000);
    ASSERT_TRUE(preview.has_value());
    ASSERT_EQ(preview->proposals.size(), 2u);
    const auto& first = preview->proposals[0];
    const auto& later = preview->proposals[1];
    // The order matters: the app commits proposals in this order, so tree 1 is the one that wins
    // and the added tree goes stale.
    ASSERT_EQ(later.tree, *second);
    ASSERT_EQ(first.tree, 1u);
    // Bricks are 32 cells a side. The roots (32, 7, 32) and (56, 8, 32) both divide down to (1, 0,
    // 1).
    const quarn_voxel::BrickCoord shared{1, 0, 1};
    for (const auto* p : {&first, &later})
        ASSERT_TRUE(std::any_of(p->bricks.begin(), p->bricks.end(), [&](const auto& b) { return b.brick == shared; }));
    // Before any commit the later proposal is valid and has something to write, so its failure
    // below can only come from the first one's commits.
    ASSERT_TRUE(later.still_valid(app->world().terrain(), app->ecology().inputs()));
    ASSERT_FALSE(later.writes.empty());

    app->advance_ecology(1000);
    // Only the first proposal reached the world, one tick per cell.
    EXPECT_EQ(world->submits, static_cast<int>(first.writes.size()));
    EXPECT_EQ(world->ticks, world->submits);
    EXPECT_EQ(app->ecology().state().trees.at(1).grown, first.writes.size());
    EXPECT_EQ(app->ecology().status(), fmt::format("Tree grew {} connected 25 cm wood cells", first.writes.size()));
    // The second is stale now: nothing of it was written or counted as grown.
    EXPECT_FALSE(later.still_valid(app->world().terrain(), app->ecology().inputs()));
    // A stale proposal is dropped whole: no cell of it is written, no growth is counted, and, as
    // the id check at the end shows, no request id is spent.
    EXPECT_EQ(app->ecology().state().trees.at(*second).grown, 0u);
    for (const auto& write : later.writes)
        EXPECT_TRUE(eco_scene_sample(app->world().terrain(), write.cell).is_empty());
    EXPECT_EQ(app->ecology().next_request_id(), first.writes.size() + 1);
}

// A world of hand-placed cells in brick (0, 0, 0) and hand-placed bodies, for the drawable cubes.
class EcoCubesWorld final : public ShowcaseWorld {
public:
    // The world takes over the terrain, materials and bodies, and its accessors return references
    // to these members.
    EcoCubesWorld(quarn_voxel::Volume terrain, quarn_voxel::MaterialTable materials,
                  std::map<quarn_core::EntityId, quarn_sim::BodyRecord> bodies)
        : m_terrain(std::move(terrain)), m_materials(std::move(materials)), m_bodies(std::move(bodies)) {}
    const quarn_voxel::Volume& terrain() const override { return m_terrain; }
    const quarn_voxel::MaterialTable& materials() const override { return m_materials; }
    const std::map<quarn_core::EntityId, quarn_sim::BodyRecord>& bodies() const override { return m_bodies; }
    // Submits are accepted and dropped, and ticks report no finished request, so the terrain stays
    // exactly as the test laid it out.
    std::expected<void, quarn_sim::SubmitError> submit_intent(quarn_sim::IntentRequest) override { return {}; }
    std::expected<std::vector<quarn_core::RequestId>, quarn_sim::TickError> tick() override {
        return std::vector<quarn_core::RequestId>{};
    }

private:
    quarn_voxel::Volume m_terrain;
    quarn_voxel::MaterialTable m_materials;
    std::map<quarn_core::EntityId, quarn_sim::BodyRecord> m_bodies;
};

// Builds a volume with a single brick at the origin. The cell coordinates must lie in 0 to 31,
// since the index below is not range checked.
quarn_voxel::Volume eco_cubes_volume(quarn_core::VolumeId id, const std::map<GlobalCell, std::uint16_t>& cells) {
    std::vector<quarn_voxel::MaterialId> brick(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    // x runs fastest, then y, then z: cell (10, 11, 10) goes to (10 × 32 + 11) × 32 + 10 = 10602.
    // Cells not listed keep the air they were filled with.
    for (const auto& [c, m] : cells)
        brick[static_cast<std::size_t>((c.z * 32 + c.y) * 32 + c.x)] = m;
    quarn_voxel::Volume volume(id);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells_paletted(brick, quarn_voxel::Revision{1},
                                                                                        false)));
    return volume;
}

// The showcase app over an EcoCubesWorld, its ecology emptied.
std::unique_ptr<EcologyShowcaseApp> eco_cubes_app(const std::map<GlobalCell, std::uint16_t>& terrain,
                                                  std::map<quarn_core::EntityId, quarn_sim::BodyRecord> bodies = {}) {
    // The lambda captures this function's arguments by reference and moves the bodies out, so it
    // may run only once and only before this function returns; start calls it in time.
    ShowcaseHooks hooks;
    hooks.start_world = [&](quarn_sim::WorldSetup setup)
        -> std::expected<std::unique_ptr<ShowcaseWorld>, ShowcaseStartError> {
        // The volume id and the materials come from the app's own setup, so the material numbers
        // used in the tests mean the same as in the real scene.
        return std::make_unique<EcoCubesWorld>(eco_cubes_volume(setup.terrain.volume.id(), terrain),
                                               std::move(setup.terrain.materials), std::move(bodies));
    };
    auto app = eco_scene_start(std::move(hooks));
    if (app) {
        // The app starts on the full scene and is emptied afterwards. The cube list still shows
        // the old content until the caller runs rebuild_cubes.
        Access::state(*app).trees.clear();
        Access::state(*app).patches.clear();
        Access::state(*app).seeds.clear();
    }
    return app;
}

TEST(EcologyScene, FoliageSitsOnTheGrownTipsOfTheSkeleton) {
    // Wood is material 3; a cell listed as 2 holds dirt; every other cell is air. Leaves are the
    // cubes of the leaf material 0.2 m tall: their count by width and the sum of their centres
    // (worked out apart from the showcase, rule by rule).
    using quarn_ecology::core::SkeletonCell;
    // Each entry holds its parent's index in the same list, its cell, and whether it is cut; the
    // root has no parent.
    const std::vector<SkeletonCell> chain{{std::nullopt, {10, 10, 10}, false}, {0, {10, 11, 10}, false},
                                          {1, {10, 12, 10}, false}};
    // A straight trunk of twelve cells from y = 2 to y = 13, long enough to reach the change of
    // foliage size at twelve grown cells.
    std::vector<SkeletonCell> tall{{std::nullopt, {10, 2, 10}, false}};
    for (std::uint32_t k = 1; k < 12; ++k)
        tall.push_back({k - 1, {10, 2 + static_cast<std::int64_t>(k), 10}, false});
    // Puts wood under the first count cells only, so the terrain can match the grown part of a
    // longer skeleton.
    auto wood = [](const std::vector<SkeletonCell>& cells, std::size_t count) {
        std::map<GlobalCell, std::uint16_t> t;
        for (std::size_t i = 0; i < count; ++i)
            t[cells[i].cell] = 3;
        return t;
    };
    struct Case {
        const char* name;
        std::vector<SkeletonCell> cells;
        std::uint32_t grown;
        std::map<GlobalCell, std::uint16_t> terrain;
        std::size_t narrow, wide; ///< leaves 0.18 and 0.22 m wide
        // Sums do not depend on the order in which leaves are drawn, yet a misplaced or missing
        // leaf changes them.
        std::array<double, 3> sum;
    };
    std::vector<Case> cases;
    // r = 1 below 12 grown cells: the leaf straight below the tip's centre falls in the tip's own wood.
    cases.push_back({"a lone root is its own tip", {chain[0]}, 1, wood(chain, 1), 4, 6, {26.25, 29.47, 26.25}});
    // The tip is at y = 12 and not 10, so ten leaves each sit 0.5 m higher than the lone root's:
    // 29.47 + 5 = 34.47. In x and z they centre on the column, 10 × 2.625 = 26.25.
    cases.push_back({"only the last cell of a chain", chain, 3, wood(chain, 3), 3, 7, {26.25, 34.47, 26.25}});
    cases.push_back(
        {"a cell past the grown count is no child", chain, 2, wood(chain, 2), 3, 7, {26.25, 31.97, 26.25}});
    // Two children share parent 1, so the tree has two tips at x = 11 and x = 9. Their 20 leaves
    // average to the middle column: 20 × 2.625 = 52.5.
    std::vector<SkeletonCell> fork{chain[0], chain[1], {1, {11, 11, 10}, false}, {1, {9, 11, 10}, false}};
    cases.push_back({"both ends of a fork", fork, 4, wood(fork, 4), 7, 13, {52.5, 63.94, 52.5}});
    // The cut cell keeps its wood, which takes one leaf place of its parent.
    std::vector<SkeletonCell> cut = chain;
    // A cut cell no longer counts as a child, so the cell below it becomes the tip. Nine leaves
    // remain of ten, and 9 × 2.625 = 23.625.
    cut[2].cut = true;
    cases.push_back({"a cut child leaves its parent a tip", cut, 3, wood(cut, 3), 3, 6, {23.625, 28.795, 23.625}});
    // The dirt cell cannot be a tip, but unlike a cut cell it still counts as its parent's child.
    // The parent is then no tip either, and no leaf is drawn.
    auto dirt_tip = wood(chain, 3);
    dirt_tip[chain[2].cell] = 2;
    cases.push_back({"a last cell that is not wood is no tip and still a child", chain, 3, dirt_tip, 0, 0, {0, 0, 0}});
    // The eleventh cell is at y = 12, the same height as the short chain's tip, so counts and sums
    // must match that case.
    cases.push_back({"11 grown cells", tall, 11, wood(tall, 11), 3, 7, {26.25, 34.47, 26.25}});
    // r = 3 and L = 10 from 12 on: 105 places, two of them in the trunk and the tip.
    cases.push_back({"12 grown cells", tall, 12, wood(tall, 12), 34, 69, {270.375, 379.185, 270.375}});
    // A 3 × 3 plate of dirt two cells above the tip at y = 13. Leaves do not go into occupied
    // cells, so nine places are lost: 103 - 9 = 94, and 94 × 2.625 = 246.75.
    auto slab = wood(tall, 12);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
            slab[{10 + dx, 15, 10 + dz}] = 2;
    cases.push_back({"12 grown cells under a slab", tall, 12, slab, 31, 63, {246.75, 344.13, 246.75}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh app, so no tree or terrain carries over from the one before.
        auto app = eco_cubes_app(c.terrain);
        ASSERT_TRUE(app);
        quarn_ecology::core::Tree tree;
        tree.id = 1;
        tree.species = 1;
        tree.root = c.cells[0].cell;
        tree.cells = c.cells;
        tree.grown = c.grown;
        Access::state(*app).trees.emplace(1, tree);
        app->rebuild_cubes();
        std::size_t narrow = 0, wide = 0;
        std::array<double, 3> sum{};
        // The terrain and the trunk are in this list too; leaf material and a height of exactly
        // 0.2 pick out the foliage.
        for (const auto& cube : app->cubes().list()) {
            if (cube.material != app->ecology().leaf_material() || cube.size[1] != 0.2f)
                continue;
            EXPECT_EQ(cube.size[0], cube.size[2]);
            // The comparison adds 1 or 0. The widths are exact float literals, so a leaf of some
            // third width would be missing from both counts.
            narrow += cube.size[0] == 0.18f;
            wide += cube.size[0] == 0.22f;
            for (std::size_t k = 0; k < 3; ++k)
                sum[k] += cube.offset[k];
        }
        EXPECT_EQ(narrow, c.narrow);
        EXPECT_EQ(wide, c.wide);
        // The offsets are floats summed over as many as 103 leaves, hence a tolerance and not
        // equality.
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(sum[k], c.sum[k], 1e-3) << k;
    }
}

TEST(EcologyScene, BodyFacesAreTurnedAndMovedWithTheirBody) {
    // One stone cell per body. Its faces are turned by the body's rotation, worked out by hand
    // below for a quarter turn about y and a half turn about x, then moved to the body's position.
    auto body = [](std::array<double, 4> rotation, std::array<double, 3> position) {
        quarn_sim::BodyRecord record{.volume = eco_cubes_volume(quarn_core::VolumeId{7}, {{{0, 0, 0}, 1}}),
                                     .volume_id = quarn_core::VolumeId{7},
                                     .entity = std::nullopt,
                                     .cell_bounds = {}};
        record.rotation = rotation;
        record.position = position;
        return record;
    };
    // Rotations are quaternions in the order x, y, z, w. A quarter turn has sine and cosine of 45°
    // there, both √0.5; a half turn about x is (1, 0, 0, 0).
    const double h = std::sqrt(0.5);
    std::map<quarn_core::EntityId, quarn_sim::BodyRecord> bodies;
    bodies.emplace(*quarn_core::EntityId::create(5), body({0, h, 0, h}, {5, 6, 7}));
    bodies.emplace(*quarn_core::EntityId::create(9), body({1, 0, 0, 0}, {-1, 2.5, 3}));
    // The unturned faces to compare with. Both bodies hold the same cell, so one list serves for
    // both, and it must be built before the bodies are moved into the app.
    const auto faces = quarn_client::window::build_model_face_instances(bodies.begin()->second.volume, {8.0, 2.0, 8.0});
    ASSERT_FALSE(faces.empty());

    auto app = eco_cubes_app({}, std::move(bodies));
    ASSERT_TRUE(app);
    app->rebuild_cubes();
    // No terrain, no ecology: the faces of body 5, then those of body 9.
    ASSERT_EQ(app->cubes().list().size(), 2 * faces.size());
    const float f = static_cast<float>(h);
    // Bodies are drawn in the order of their ids, each with its faces in the builder's order, so
    // face i of body 9 is found at faces.size() + i.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const auto& v = faces[i].offset;
        const auto& quarter = app->cubes().list()[i];
        const auto& half = app->cubes().list()[faces.size() + i];
        // About y by a quarter turn: (x, y, z) -> (z, y, -x).
        EXPECT_NEAR(quarter.offset[0], v[2] + 5.0f, 1e-5f) << i;
        // For example, an offset of (0.25, 0.1, 0.2) turns to (0.2, 0.1, -0.25) and then moves to
        // (5.2, 6.1, 6.75).
        EXPECT_NEAR(quarter.offset[1], v[1] + 6.0f, 1e-5f) << i;
        EXPECT_NEAR(quarter.offset[2], -v[0] + 7.0f, 1e-5f) << i;
        EXPECT_EQ(quarter.rotation, (std::array<float, 4>{0, f, 0, f})) << i;
        // About x by a half turn: (x, y, z) -> (x, -y, -z).
        EXPECT_NEAR(half.offset[0], v[0] - 1.0f, 1e-5f) << i;
        EXPECT_NEAR(half.offset[1], -v[1] + 2.5f, 1e-5f) << i;
        EXPECT_NEAR(half.offset[2], -v[2] + 3.0f, 1e-5f) << i;
        EXPECT_EQ(half.rotation, (std::array<float, 4>{1, 0, 0, 0})) << i;
        // The turn is carried by offset and rotation alone; size and material must come through
        // unchanged.
        for (const auto* c : {&quarter, &half}) {
            EXPECT_EQ(c->material, faces[i].material) << i;
            EXPECT_EQ(c->size, faces[i].size) << i;
        }
    }
}

} // namespace
