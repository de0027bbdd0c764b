/*
 * Runs an interactive ecology scene: a growth model proposes changes, a simulated world decides
 * which ones become terrain, and the result is drawn as a list of cubes. The app owns the world,
 * clock, camera and cube list, while the ecology half keeps the model state and borrows the world
 * for each call. Time steps and key presses both end in the same path, one intent followed by one
 * world tick, and the model records growth or a cut only after the world reports the commit.
 * Changes that affect the picture then trigger a full rebuild of the cubes from terrain and model
 * state.
 */
#include <quarn_client/ecology_demo/showcase_app.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_ecology/core/surface_cell_in_column.hpp>

namespace quarn_client::ecology_demo {

namespace {

using quarn_ecology::core::GrowthProposal;
using quarn_ecology::core::GrowthStage;
using quarn_ecology::core::ProposalOutcome;
using quarn_ecology::core::TreeSpecies;
using quarn_render::CubeInstance;
using quarn_voxel::GlobalCell;
using window::KeyCode;

// Where the terrain and body faces are gathered around: the middle of the scene, metres.
constexpr std::array<double, 3> kFacesCentre{8.0, 2.0, 8.0};
constexpr double kCell = 0.25;

// Gives the middle of a cell along one axis in metres: cell 0 gives 0.125 and cell -1 gives
// -0.125. The lower face of the cell is c * kCell, which the grass and seed code uses for ground
// height.
double centre_of(std::int64_t c) { return (static_cast<double>(c) + 0.5) * kCell; }

CubeInstance cube(double x, double y, double z, std::array<float, 3> size, quarn_voxel::MaterialId material) {
    CubeInstance c;
    c.offset = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    c.material = material;
    c.size = size;
    return c;
}

// A cell that cannot be sampled counts as not solid here and as not air in is_air, so neither test
// being true is a possible answer. Callers must not treat one as the negation of the other.
bool solid_with(const quarn_voxel::Volume& terrain, const GlobalCell& cell, quarn_voxel::MaterialId material) {
    auto s = terrain.sample(cell);
    return s && s->is_solid() && s->material == material;
}

bool is_air(const quarn_voxel::Volume& terrain, const GlobalCell& cell) {
    auto s = terrain.sample(cell);
    return s && s->is_empty();
}

std::string_view stage_name(GrowthStage stage) {
    switch (stage) {
    case GrowthStage::Seedling:
        return "Seedling";
    case GrowthStage::Juvenile:
        return "Juvenile";
    case GrowthStage::Mature:
        return "Mature";
    }
    // Reached only for a value outside the three enumerators; keeping it out of the switch as a
    // plain return lets the function give a name for such a value too.
    return "Seedling";
}

// v rotated by the unit quaternion q: q·v·q⁻¹.
std::array<float, 3> rotate(const std::array<float, 4>& q, const std::array<float, 3>& v) {
    // Uses the cross-product form: t = 2(u × v), then v + w·t + u × t, which avoids building a
    // matrix. It holds only for a unit q stored as x, y, z, w. For a quarter turn about y, q = (0,
    // 0.7071, 0, 0.7071) and v = (1, 0, 0) give t = (0, 0, -1.4142) and the result (0, 0, -1).
    const std::array<float, 3> u{q[0], q[1], q[2]};
    const float w = q[3];
    const std::array<float, 3> t{2 * (u[1] * v[2] - u[2] * v[1]), 2 * (u[2] * v[0] - u[0] * v[2]),
                                 2 * (u[0] * v[1] - u[1] * v[0])};
    return {v[0] + w * t[0] + (u[1] * t[2] - u[2] * t[1]), v[1] + w * t[1] + (u[2] * t[0] - u[0] * t[2]),
            v[2] + w * t[2] + (u[0] * t[1] - u[1] * t[0])};
}

// The four numbers whose change means the drawing changed.
struct EcologyTally {
    std::uint16_t stock = 0;
    std::size_t trees = 0;
    std::size_t seeds = 0;
    std::uint64_t grown = 0;
    friend bool operator==(const EcologyTally&, const EcologyTally&) = default;
};

// A missing patch leaves stock at 0, the same as an empty one. The grown counts are summed over
// the trees, so a tree gaining a cell changes the tally even when the number of trees stays the
// same.
EcologyTally tally(const quarn_ecology::core::EcologyState& state, std::uint64_t patch) {
    EcologyTally t;
    if (auto it = state.patches.find(patch); it != state.patches.end())
        t.stock = it->second.stock;
    t.trees = state.trees.size();
    t.seeds = state.seeds.size();
    for (const auto& [id, tree] : state.trees)
        t.grown += tree.grown;
    return t;
}

quarn_sim::IntentPayload fill_payload(quarn_voxel::MaterialId material) {
    quarn_sim::IntentPayload p;
    p.kind = quarn_sim::kIntentFill;
    p.material = material;
    return p;
}

quarn_sim::IntentPayload carve_payload() {
    quarn_sim::IntentPayload p;
    p.kind = quarn_sim::kIntentCarve;
    return p;
}

} // namespace

quarn_render::SceneLighting showcase_lighting() {
    quarn_render::SceneLighting l;
    // Both light directions are unit vectors, and their negative y makes them point downwards.
    l.sun_direction = {-0.4776704f, -0.7961174f, -0.3715214f};
    l.sun_color = {1.0f, 0.96f, 0.88f};
    l.sun_intensity = 5.0f;
    l.sky_color = {0.3f, 0.4f, 0.6f};
    l.ground_color = {0.14f, 0.13f, 0.11f};
    l.sun_angular_diameter_deg = 1.0f;
    l.exposure = 1.0f;
    l.sun_enabled = 1.0f;
    l.moon_direction = {0.0f, -1.0f, 0.0f};
    l.moon_color = {0.52f, 0.62f, 0.92f};
    l.moon_intensity = 0.025f;
    l.moon_phase = 0.5f;
    l.moon_visibility = 0.04f;
    l.horizon_srgb = {120, 170, 220};
    return l;
}

// Finds the surface cell of the column through cell and accepts it only if the cell directly below
// is solid, made of one of the four soil materials, and the surface cell itself is not blocked.
// The result is the cell above the soil, so its y may differ from the y passed in. Grass, seeds
// and ungrown trees share this test, which keeps them off wood, rock or blocked ground.
std::optional<GlobalCell> free_soil_surface(const quarn_voxel::Volume& terrain, const GlobalCell& cell,
                                            const std::array<quarn_voxel::MaterialId, 4>& soil,
                                            const quarn_ecology::core::EcologyConfig& config,
                                            const quarn_ecology::core::EcologyInputs& inputs) {
    const auto found = quarn_ecology::core::surface_cell_in_column(terrain, cell, config.bounds);
    if (!found.cell)
        return std::nullopt;
    const GlobalCell s = *found.cell;
    auto under = terrain.sample({s.x, s.y - 1, s.z});
    if (!under || !under->is_solid() || std::find(soil.begin(), soil.end(), under->material) == soil.end())
        return std::nullopt;
    if (inputs.blocked.contains(s))
        return std::nullopt;
    return s;
}

std::expected<std::unique_ptr<EcologyShowcaseApp>, ClientRunError> EcologyShowcaseApp::start(EcologyScene scene,
                                                                                             ShowcaseHooks hooks) {
    // Each hook left empty is filled on its own, so a caller can replace just one, such as the
    // clock, and keep the real ones for the rest.
    const ShowcaseHooks defaults = ShowcaseHooks::real();
    if (!hooks.clock)
        hooks.clock = defaults.clock;
    if (!hooks.start_world)
        hooks.start_world = defaults.start_world;
    if (!hooks.make_renderer)
        hooks.make_renderer = defaults.make_renderer;
    if (!hooks.err)
        hooks.err = defaults.err;

    // Moves only the world setup out of the scene. The focus, configuration and model state are
    // still intact and are read further down, so nothing after this point may use scene.world.
    auto world = hooks.start_world(quarn_sim::showcase_world_setup(std::move(scene.world)));
    if (!world)
        return std::unexpected(ClientRunError::render(fmt::format("ecology simulation: {}", world.error().message())));

    std::unique_ptr<EcologyShowcaseApp> app(new EcologyShowcaseApp(std::move(hooks)));
    app->m_world = std::move(*world);
    const GlobalCell f = scene.focus;
    const quarn_render::Vec3 target{static_cast<float>(centre_of(f.x)), static_cast<float>(centre_of(f.y) + 1.3),
                                    static_cast<float>(centre_of(f.z))};
    // The eye is placed relative to the target, and the view direction is target minus eye, so the
    // camera looks at a point 1.3 m above the centre of the focus cell wherever the scene puts it.
    const quarn_render::Vec3 eye{target[0] + 4.5f, target[1] + 2.5f, target[2] + 6.0f};
    app->m_flight = FlyCamera(quarn_render::SceneCamera::create(
        eye, {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]}, 1.0471976f, 1.7777778f));
    // Moves the state, inputs and species out of the scene, so the scene must not be read for them
    // afterwards. The cube rebuild comes later because it reads both the world and this object.
    app->m_ecology = ShowcaseEcology(scene);
    app->m_clock.start(app->m_hooks.clock());
    app->rebuild_cubes();
    return app;
}

ShowcaseEcology::ShowcaseEcology(EcologyScene& scene)
    : m_config(scene.config), m_state(std::move(scene.state)), m_inputs(std::move(scene.inputs)),
      m_species(std::move(scene.species)), m_patch(scene.patch), m_grass_material(scene.grass_material),
      m_leaf_material(scene.leaf_material) {}

std::expected<bool, ClientRunError> EcologyShowcaseApp::submit_and_tick(const GlobalCell& cell,
                                                                        const quarn_sim::IntentPayload& payload) {
    return m_ecology.submit_and_tick(*m_world, cell, payload);
}

// Sends one edit for one cell and advances the world by exactly one tick to learn its fate. An
// error means that submission or the tick failed; false means the tick ran without committing this
// request; true means the terrain edit was committed. A caller making several edits therefore
// spends one tick on each.
std::expected<bool, ClientRunError> ShowcaseEcology::submit_and_tick(ShowcaseWorld& world, const GlobalCell& cell,
                                                                     const quarn_sim::IntentPayload& payload) {
    const quarn_core::RequestId id{m_next_request_id};
    // The id is used up before anything can fail, so a failed submission does not hand its id to
    // the next request. At the maximum the counter stays put instead of wrapping round to 0.
    if (m_next_request_id != std::numeric_limits<std::uint64_t>::max())
        ++m_next_request_id;
    // Brush coordinates here have 256 steps per cell, and adding 128 puts the anchor in the middle
    // of the cell: x = 3 becomes 896. Radius 0 keeps the edit to that one cell.
    auto anchor = quarn_sim::Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 0);
    QUARN_EXPECT(anchor.has_value(), "a one-cell brush of radius 0 is valid");
    quarn_sim::IntentRequest request;
    request.payload = payload;
    request.request_word_a = quarn_sim::kShowcaseRequestWord;
    request.id = id;
    request.target_body = 0;
    request.anchor = *anchor;
    if (auto submitted = world.submit_intent(std::move(request)); !submitted)
        return std::unexpected(ClientRunError::render(submitted.error().message()));
    auto committed = world.tick();
    if (!committed)
        return std::unexpected(ClientRunError::render(committed.error().message()));
    // The tick may report other requests as well, so success is judged by finding this id and not
    // by the list being non-empty.
    return std::find(committed->begin(), committed->end(), id) != committed->end();
}

// A failed step pauses the clock, so later frames stop feeding time to the model until the user
// resumes. The cubes are rebuilt only on a reported change, since a rebuild goes through the whole
// scene.
void EcologyShowcaseApp::advance_ecology(std::uint64_t ms) {
    const ShowcaseEcology::Advanced advanced = m_ecology.advance(*m_world, ms);
    if (advanced.failed)
        m_clock.pause();
    if (advanced.changed)
        rebuild_cubes();
}

// Splits the elapsed time into chunks of at most step_ms and commits the proposals of each chunk
// before taking the next, so later steps see the wood that earlier ones placed. With step_ms 100,
// 250 ms runs as 100, 100 and 50.
ShowcaseEcology::Advanced ShowcaseEcology::advance(ShowcaseWorld& world, std::uint64_t ms) {
    if (ms == 0)
        return {};
    const EcologyTally before = tally(m_state, m_patch);
    std::uint64_t remaining = ms;
    while (remaining > 0) {
        // The lower limit of 1 matters when step_ms is 0: a chunk of 0 would never reduce the
        // remaining time and the loop would not end.
        const std::uint64_t chunk = std::min(remaining, std::max<std::uint64_t>(m_config.step_ms, 1));
        auto report = m_state.step(world.terrain(), m_species, m_inputs, m_config, chunk);
        if (!report) {
            m_status = "Ecology update failed; time paused";
            return {true, false};
        }
        remaining -= chunk;
        for (const GrowthProposal& proposal : report->proposals)
            commit_proposal(world, proposal);
    }
    return {false, tally(m_state, m_patch) != before};
}

// Turns one proposal into world edits and tells the model what really happened: Stale if the
// terrain or inputs no longer allow it, Refused if no cell was placed, or Committed with the part
// that was. Each path records exactly one outcome.
void ShowcaseEcology::commit_proposal(ShowcaseWorld& world, const GrowthProposal& proposal) {
    if (!proposal.still_valid(world.terrain(), m_inputs)) {
        m_state.record_outcome(proposal, ProposalOutcome::Stale);
        return;
    }
    std::vector<quarn_voxel::CellWrite> committed;
    for (const quarn_voxel::CellWrite& write : proposal.writes) {
        // Each earlier write ran a world tick, so the cell is checked again just before its own
        // edit. Stopping at the first cell that cannot be placed, and not skipping it, means the
        // committed cells are an unbroken prefix of the proposal.
        if (!is_air(world.terrain(), write.cell))
            break;
        auto result = submit_and_tick(world, write.cell, fill_payload(write.material));
        if (!result) {
            m_status = result.error().message();
            break;
        }
        if (!*result)
            break;
        committed.push_back(write);
    }
    if (committed.empty()) {
        m_state.record_outcome(proposal, ProposalOutcome::Refused);
        return;
    }
    const auto tree = m_state.trees.find(proposal.tree);
    QUARN_EXPECT(tree != m_state.trees.end(), "a committed proposal names an existing tree");
    const auto& cells = tree->second.cells;
    // The proposal may have been cut short, so the new grown count comes from where the last
    // committed cell stands in the skeleton. If that is index 4, grown becomes 5, because it
    // counts cells from the start of the list.
    const auto last = std::find_if(cells.begin(), cells.end(),
                                   [&](const auto& c) { return c.cell == committed.back().cell; });
    QUARN_EXPECT(last != cells.end(), "the last committed cell is in its tree's skeleton");
    const auto kind = m_species.find(tree->second.species);
    QUARN_EXPECT(kind != m_species.end(), "a tree's species is in the species table");
    // The recorded outcome is a copy of the proposal with its grown count, cost and writes reduced
    // to the committed part, so the tree does not pay for cells it never got.
    GrowthProposal outcome = proposal;
    outcome.grown = static_cast<std::uint32_t>(last - cells.begin()) + 1;
    const std::uint64_t count = committed.size();
    const std::uint64_t interval = kind->second.grow_interval_ms;
    // Charges one grow interval per committed cell, so 3 cells at 1000 ms cost 3000 ms. The
    // division tests for overflow before multiplying and caps the cost at the maximum; an interval
    // of 0 is tested first to avoid dividing by zero.
    outcome.cost_ms = interval != 0 && count > std::numeric_limits<std::uint64_t>::max() / interval
                          ? std::numeric_limits<std::uint64_t>::max()
                          : count * interval;
    outcome.writes = std::move(committed);
    m_state.record_outcome(outcome, ProposalOutcome::Committed);
    m_status = fmt::format("Tree grew {} connected 25 cm wood cells", count);
}

void EcologyShowcaseApp::handle_key(KeyCode key) {
    switch (key) {
    case KeyCode::Equal:
    case KeyCode::NumpadAdd:
        m_clock.faster();
        break;
    case KeyCode::Minus:
    case KeyCode::NumpadSubtract:
        m_clock.slower();
        break;
    case KeyCode::Space:
        m_clock.toggle_pause();
        break;
    case KeyCode::Period:
        // Single-stepping works only while paused. It passes one step_ms straight to the model,
        // without going through the clock's speed multiplier.
        if (m_clock.paused())
            advance_ecology(m_ecology.config().step_ms);
        break;
    case KeyCode::KeyH:
        m_ecology.harvest();
        rebuild_cubes();
        break;
    case KeyCode::KeyB:
        // The cut reports true only when the world committed it. In the other cases the terrain
        // has no new hole to show, and only the status text may have changed.
        if (m_ecology.cut_branch(*m_world))
            rebuild_cubes();
        break;
    case KeyCode::KeyX:
        if (m_ecology.destroy_root(*m_world))
            rebuild_cubes();
        break;
    case KeyCode::Escape:
        set_cursor_capture(false);
        break;
    default:
        break;
    }
}

void ShowcaseEcology::harvest() {
    const std::uint16_t taken = m_state.harvest_grass(m_patch, kHarvestAmount);
    m_status = fmt::format("Harvested {} grass biomass", taken);
}

// Works on the first tree in the map and succeeds at most once. The done flag is set only after a
// commit, so the key can be tried again after a failure or when no branch has grown yet.
bool ShowcaseEcology::cut_branch(ShowcaseWorld& world) {
    if (m_branch_cut_done || m_state.trees.empty())
        return false;
    const auto& [tree_id, tree] = *m_state.trees.begin();
    std::optional<std::size_t> found;
    // Takes the first grown cell that is uncut, still solid in the terrain and outside the root's
    // vertical column, so the trunk is never chosen. With the root at x 4, z 4, cells straight
    // above it are passed over and the first one at x 5 is picked. Index 0 is left out from the
    // start.
    for (std::size_t i = 1; i < tree.grown && i < tree.cells.size(); ++i) {
        const auto& c = tree.cells[i];
        if (c.cut || (c.cell.x == tree.root.x && c.cell.z == tree.root.z))
            continue;
        auto s = world.terrain().sample(c.cell);
        if (s && s->is_solid()) {
            found = i;
            break;
        }
    }
    if (!found) {
        m_status = "No grown branch to cut yet";
        return false;
    }
    const std::uint64_t id = tree_id;
    auto result = submit_and_tick(world, tree.cells[*found].cell, carve_payload());
    if (!result) {
        m_status = result.error().message();
        return false;
    }
    if (!*result) {
        m_status = "Branch cut was not committed";
        return false;
    }
    // The model learns of the cut only after the terrain has lost the cell; recording it earlier
    // would leave the two disagreeing if the world refused the carve.
    m_state.cut_branch(id, *found);
    m_branch_cut_done = true;
    m_status = "Branch cut; removed branch stays removed";
    return true;
}

// Follows the same order as the branch cut: carve the first tree's root cell, and tell the model
// only once that is committed. It also succeeds at most once and can be retried after a failure.
bool ShowcaseEcology::destroy_root(ShowcaseWorld& world) {
    if (m_root_destroyed || m_state.trees.empty())
        return false;
    const std::uint64_t id = m_state.trees.begin()->first;
    const GlobalCell root = m_state.trees.begin()->second.root;
    auto result = submit_and_tick(world, root, carve_payload());
    if (!result) {
        m_status = result.error().message();
        return false;
    }
    if (!*result) {
        m_status = "Root cut was not committed";
        return false;
    }
    m_state.destroy_root(id);
    m_root_destroyed = true;
    m_status = "Root destroyed; this tree stops growing and seeding";
    return true;
}

std::string ShowcaseEcology::status_line(const ShowcaseClock& clock) const {
    std::uint16_t stock = 0;
    if (auto it = m_state.patches.find(m_patch); it != m_state.patches.end())
        stock = it->second.stock;
    // Shows the stage of the first tree in the map, the one the cut keys act on, as Some(Mature)
    // for example, or None when there are no trees.
    const std::string stage = m_state.trees.empty()
                                  ? std::string("None")
                                  : fmt::format("Some({})", stage_name(m_state.trees.begin()->second.stage));
    return fmt::format("{} · ecology {:.1f}s · {}× · grass {} / 100 · plants {} ({}) · seeds {} · {}",
                       clock.paused() ? "PAUSED" : "LIVE", static_cast<double>(m_state.clock_ms) / 1000.0,
                       speed_multiplier(clock.speed()), stock, m_state.trees.size(), stage, m_state.seeds.size(),
                       m_status);
}

// Builds the list from scratch each time, so nothing removed from the terrain or the model can
// linger as an old cube. The finished list is moved into the cube store, which sorts it by
// distance from the eye when it is drawn.
void EcologyShowcaseApp::rebuild_cubes() {
    const quarn_voxel::Volume& terrain = m_world->terrain();
    std::vector<CubeInstance> out =
        window::volume_cube_instances(terrain, kFacesCentre, m_cubes.terrain_scratch(), window::BrickSet{});
    append_bodies(out);
    m_ecology.append_grass(terrain, out);
    m_ecology.append_seeds(terrain, out);
    m_ecology.append_trees(terrain, out);
    m_cubes.replace(std::move(out));
}

void EcologyShowcaseApp::append_bodies(std::vector<CubeInstance>& out) {
    for (const auto& [entity, body] : m_world->bodies()) {
        const std::array<float, 4> q{static_cast<float>(body.rotation[0]), static_cast<float>(body.rotation[1]),
                                     static_cast<float>(body.rotation[2]), static_cast<float>(body.rotation[3])};
        const std::array<float, 3> p{static_cast<float>(body.position[0]), static_cast<float>(body.position[1]),
                                     static_cast<float>(body.position[2])};
        for (CubeInstance c : window::build_model_face_instances(body.volume, kFacesCentre)) {
            // The offset is relative to the body, so it is rotated before the body's position is
            // added; the other order would swing the body around the world origin. The cube
            // carries the same rotation so that its faces turn with it.
            const auto r = rotate(q, c.offset);
            c.offset = {r[0] + p[0], r[1] + p[1], r[2] + p[2]};
            c.rotation = q;
            out.push_back(c);
        }
    }
}

void ShowcaseEcology::append_grass(const quarn_voxel::Volume& terrain, std::vector<CubeInstance>& out) const {
    for (const auto& [id, p] : m_state.patches) {
        const auto kind = m_species.find(p.kind);
        QUARN_EXPECT(kind != m_species.end(), "a grass patch's species is in the species table");
        // Scales stock to the 81 columns of a 9 by 9 square: 50 of 100 gives 40. The limit of 1
        // avoids dividing by a capacity of 0.
        const std::uint64_t n = std::uint64_t{p.stock} * 81 / std::max<std::uint64_t>(p.capacity, 1);
        for (std::uint64_t k = 0; k < n; ++k) {
            // Fills the square row by row from its corner at -4, -4; k = 39 lands at dx -1, dz 0.
            // A column without free soil is skipped and its grass is not moved elsewhere, so fewer
            // tufts can appear than the stock suggests.
            const auto dx = static_cast<std::int64_t>(k % 9) - 4, dz = static_cast<std::int64_t>(k / 9) - 4;
            const auto s = free_soil_surface(terrain, {p.cell.x + dx, p.cell.y, p.cell.z + dz}, kind->second.soil,
                                             m_config, m_inputs);
            if (!s)
                continue;
            for (std::uint64_t j = 0; j < 3; ++j) {
                // Blade heights cycle through 0.1, 0.125, 0.15 and 0.175 m. They depend only on j
                // and k, so a rebuild draws the same tuft again. Half the height is added to y
                // below because a cube is placed by its centre, which leaves the blade standing on
                // the soil.
                const double b = 0.1 + 0.025 * static_cast<double>((j + k) % 4);
                out.push_back(cube(centre_of(s->x) + (static_cast<double>(j) - 1) * 0.045,
                                   static_cast<double>(s->y) * kCell + b / 2,
                                   centre_of(s->z) + (static_cast<double>(k % 3) - 1) * 0.025,
                                   {0.02f, static_cast<float>(b), 0.025f}, m_grass_material));
            }
        }
    }
}

void ShowcaseEcology::append_seeds(const quarn_voxel::Volume& terrain, std::vector<CubeInstance>& out) const {
    for (const auto& [id, seed] : m_state.seeds) {
        const auto kind = m_species.find(seed.species);
        QUARN_EXPECT(kind != m_species.end(), "a seed's species is in the species table");
        // Looks up the surface again on each rebuild, so a seed is drawn on the current ground of
        // its column and left out when that ground is not free soil.
        if (auto s = free_soil_surface(terrain, seed.cell, kind->second.soil, m_config, m_inputs))
            out.push_back(cube(centre_of(s->x), static_cast<double>(s->y) * kCell + 0.015, centre_of(s->z),
                               {0.04f, 0.03f, 0.04f}, m_grass_material));
    }
}

void ShowcaseEcology::append_trees(const quarn_voxel::Volume& terrain, std::vector<CubeInstance>& out) const {
    std::vector<bool> has_child;
    for (const auto& [id, tree] : m_state.trees) {
        if (!tree.alive)
            continue;
        const auto kind = m_species.find(tree.species);
        QUARN_EXPECT(kind != m_species.end(), "a tree's species is in the species table");
        const TreeSpecies& sp = kind->second;
        if (tree.grown == 0) {
            // Compares an optional with a cell, so a column with no free soil and a surface at a
            // different height both skip the sapling. It is drawn only when its root cell is
            // itself the free surface.
            if (free_soil_surface(terrain, tree.root, sp.soil, m_config, m_inputs) != tree.root)
                continue;
            const double x = centre_of(tree.root.x), y = static_cast<double>(tree.root.y) * kCell + 0.1,
                         z = centre_of(tree.root.z);
            out.push_back(cube(x, y, z, {0.025f, 0.2f, 0.025f}, sp.wood));
            out.push_back(cube(x - 0.045, y + 0.04, z, {0.075f, 0.04f, 0.06f}, m_leaf_material));
            out.push_back(cube(x + 0.045, y + 0.04, z, {0.075f, 0.04f, 0.06f}, m_leaf_material));
            continue;
        }
        // The grown count is capped by the skeleton's length, which keeps the indexing below in
        // range.
        const std::size_t limit = std::min<std::size_t>(tree.grown, tree.cells.size());
        has_child.assign(limit, false);
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& c = tree.cells[i];
            // Marks cells that still carry an uncut child. A cut child does not count, so its
            // parent can become a tip and bear leaves. Parents beyond the grown part, or equal to
            // the cell itself, are ignored.
            if (!c.cut && c.parent && *c.parent < limit && *c.parent != i)
                has_child[*c.parent] = true;
        }
        const int r = tree.grown < 12 ? 1 : 3;
        const int reach = tree.grown < 12 ? 2 : 10;
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& c = tree.cells[i];
            // Leaves grow only on tips whose wood is still present in the terrain, so a cell
            // carved there loses its leaves even if the model has not marked it as cut.
            if (c.cut || has_child[i] || !solid_with(terrain, c.cell, sp.wood))
                continue;
            const double cx = centre_of(c.cell.x), cy = centre_of(c.cell.y), cz = centre_of(c.cell.z);
            for (int dz = -r; dz <= r; ++dz)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        // Weighting dy twice flattens the crown. For a tree under 12 cells the
                        // limit of 2 keeps the full 3 by 3 middle layer and one cube above and
                        // below it, 11 in total; for a larger one no cube passes at dy ±3, since 2
                        // * 9 is over 10.
                        if (dx * dx + 2 * dy * dy + dz * dz > reach)
                            continue;
                        const double px = cx + 0.22 * dx, py = cy + 0.3 + 0.22 * dy, pz = cz + 0.22 * dz;
                        // Multiplying by 4 divides by the 0.25 m cell size. The floor is needed
                        // for negative positions: -0.1 m gives cell -1, where a plain cast would
                        // give 0.
                        const GlobalCell at{static_cast<std::int64_t>(std::floor(4 * px)),
                                            static_cast<std::int64_t>(std::floor(4 * py)),
                                            static_cast<std::int64_t>(std::floor(4 * pz))};
                        if (!is_air(terrain, at))
                            continue;
                        // The remainder of a negative number is negative or zero in C++, so 3 is
                        // added and the remainder taken again: -2 becomes 1. This keeps m within 0
                        // to 2, and one position in three along the pattern gets the narrower
                        // cube.
                        const std::int64_t m = ((dx + dz + static_cast<std::int64_t>(i)) % 3 + 3) % 3;
                        const float s = m == 0 ? 0.18f : 0.22f;
                        out.push_back(cube(px, py, pz, {s, 0.2f, s}, m_leaf_material));
                    }
        }
    }
}

} // namespace quarn_client::ecology_demo
