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

double centre_of(std::int64_t c) { return (static_cast<double>(c) + 0.5) * kCell; }

CubeInstance cube(double x, double y, double z, std::array<float, 3> size, quarn_voxel::MaterialId material) {
    CubeInstance c;
    c.offset = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    c.material = material;
    c.size = size;
    return c;
}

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
    return "Seedling";
}

// v rotated by the unit quaternion q: q·v·q⁻¹.
std::array<float, 3> rotate(const std::array<float, 4>& q, const std::array<float, 3>& v) {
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

std::uint32_t speed_multiplier(std::uint8_t speed) {
    switch (speed) {
    case 0:
        return 1;
    case 1:
        return 4;
    default:
        return 16;
    }
}

quarn_render::SceneLighting showcase_lighting() {
    quarn_render::SceneLighting l;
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
    const ShowcaseHooks defaults = ShowcaseHooks::real();
    if (!hooks.clock)
        hooks.clock = defaults.clock;
    if (!hooks.start_world)
        hooks.start_world = defaults.start_world;
    if (!hooks.make_renderer)
        hooks.make_renderer = defaults.make_renderer;
    if (!hooks.err)
        hooks.err = defaults.err;

    auto world = hooks.start_world(quarn_sim::showcase_world_setup(std::move(scene.world)));
    if (!world)
        return std::unexpected(ClientRunError::render(fmt::format("ecology simulation: {}", world.error().message())));

    std::unique_ptr<EcologyShowcaseApp> app(new EcologyShowcaseApp(std::move(hooks)));
    app->world = std::move(*world);
    const GlobalCell f = scene.focus;
    const quarn_render::Vec3 target{static_cast<float>(centre_of(f.x)), static_cast<float>(centre_of(f.y) + 1.3),
                                    static_cast<float>(centre_of(f.z))};
    const quarn_render::Vec3 eye{target[0] + 4.5f, target[1] + 2.5f, target[2] + 6.0f};
    app->camera = quarn_render::SceneCamera::create(
        eye, {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]}, 1.0471976f, 1.7777778f);
    app->config = scene.config;
    app->state = std::move(scene.state);
    app->inputs = std::move(scene.inputs);
    app->species = std::move(scene.species);
    app->patch = scene.patch;
    app->grass_material = scene.grass_material;
    app->leaf_material = scene.leaf_material;
    const Clock::time_point now = app->m_hooks.clock();
    app->last_frame = now;
    app->last_title = now;
    app->rebuild_cubes();
    return app;
}

std::expected<bool, ClientRunError> EcologyShowcaseApp::submit_and_tick(const GlobalCell& cell,
                                                                        const quarn_sim::IntentPayload& payload) {
    const quarn_core::RequestId id{next_request_id};
    if (next_request_id != std::numeric_limits<std::uint64_t>::max())
        ++next_request_id;
    auto anchor = quarn_sim::Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 0);
    QUARN_EXPECT(anchor.has_value(), "a one-cell brush of radius 0 is valid");
    quarn_sim::IntentRequest request;
    request.payload = payload;
    request.request_word_a = quarn_sim::kShowcaseRequestWord;
    request.id = id;
    request.target_body = 0;
    request.anchor = *anchor;
    if (auto submitted = world->submit_intent(std::move(request)); !submitted)
        return std::unexpected(ClientRunError::render(submitted.error().message()));
    auto committed = world->tick();
    if (!committed)
        return std::unexpected(ClientRunError::render(committed.error().message()));
    return std::find(committed->begin(), committed->end(), id) != committed->end();
}

void EcologyShowcaseApp::advance_ecology(std::uint64_t ms) {
    if (ms == 0)
        return;
    const EcologyTally before = tally(state, patch);
    std::uint64_t remaining = ms;
    while (remaining > 0) {
        const std::uint64_t chunk = std::min(remaining, std::max<std::uint64_t>(config.step_ms, 1));
        auto report = state.step(world->terrain(), species, inputs, config, chunk);
        if (!report) {
            paused = true;
            status = "Ecology update failed; time paused";
            return;
        }
        remaining -= chunk;
        for (const GrowthProposal& proposal : report->proposals)
            commit_proposal(proposal);
    }
    if (tally(state, patch) != before)
        rebuild_cubes();
}

void EcologyShowcaseApp::commit_proposal(const GrowthProposal& proposal) {
    if (!proposal.still_valid(world->terrain(), inputs)) {
        state.record_outcome(proposal, ProposalOutcome::Stale);
        return;
    }
    std::vector<quarn_voxel::CellWrite> committed;
    for (const quarn_voxel::CellWrite& write : proposal.writes) {
        if (!is_air(world->terrain(), write.cell))
            break;
        auto result = submit_and_tick(write.cell, fill_payload(write.material));
        if (!result) {
            status = result.error().message();
            break;
        }
        if (!*result)
            break;
        committed.push_back(write);
    }
    if (committed.empty()) {
        state.record_outcome(proposal, ProposalOutcome::Refused);
        return;
    }
    const auto tree = state.trees.find(proposal.tree);
    QUARN_EXPECT(tree != state.trees.end(), "a committed proposal names an existing tree");
    const auto& cells = tree->second.cells;
    const auto last = std::find_if(cells.begin(), cells.end(),
                                   [&](const auto& c) { return c.cell == committed.back().cell; });
    QUARN_EXPECT(last != cells.end(), "the last committed cell is in its tree's skeleton");
    const auto kind = species.find(tree->second.species);
    QUARN_EXPECT(kind != species.end(), "a tree's species is in the species table");
    GrowthProposal outcome = proposal;
    outcome.grown = static_cast<std::uint32_t>(last - cells.begin()) + 1;
    const std::uint64_t count = committed.size();
    const std::uint64_t interval = kind->second.grow_interval_ms;
    outcome.cost_ms = interval != 0 && count > std::numeric_limits<std::uint64_t>::max() / interval
                          ? std::numeric_limits<std::uint64_t>::max()
                          : count * interval;
    outcome.writes = std::move(committed);
    state.record_outcome(outcome, ProposalOutcome::Committed);
    status = fmt::format("Tree grew {} connected 25 cm wood cells", count);
}

void EcologyShowcaseApp::handle_key(KeyCode key) {
    switch (key) {
    case KeyCode::Equal:
    case KeyCode::NumpadAdd:
        speed = static_cast<std::uint8_t>(std::min<int>(speed + 1, 2));
        break;
    case KeyCode::Minus:
    case KeyCode::NumpadSubtract:
        if (speed > 0)
            --speed;
        break;
    case KeyCode::Space:
        paused = !paused;
        break;
    case KeyCode::Period:
        if (paused)
            advance_ecology(config.step_ms);
        break;
    case KeyCode::KeyH: {
        const std::uint16_t taken = state.harvest_grass(patch, kHarvestAmount);
        status = fmt::format("Harvested {} grass biomass", taken);
        rebuild_cubes();
        break;
    }
    case KeyCode::KeyB:
        cut_branch();
        break;
    case KeyCode::KeyX:
        destroy_root();
        break;
    case KeyCode::Escape:
        set_cursor_capture(false);
        break;
    default:
        break;
    }
}

void EcologyShowcaseApp::cut_branch() {
    if (branch_cut_done || state.trees.empty())
        return;
    const auto& [tree_id, tree] = *state.trees.begin();
    std::optional<std::size_t> found;
    for (std::size_t i = 1; i < tree.grown && i < tree.cells.size(); ++i) {
        const auto& c = tree.cells[i];
        if (c.cut || (c.cell.x == tree.root.x && c.cell.z == tree.root.z))
            continue;
        auto s = world->terrain().sample(c.cell);
        if (s && s->is_solid()) {
            found = i;
            break;
        }
    }
    if (!found) {
        status = "No grown branch to cut yet";
        return;
    }
    const std::uint64_t id = tree_id;
    auto result = submit_and_tick(tree.cells[*found].cell, carve_payload());
    if (!result) {
        status = result.error().message();
        return;
    }
    if (!*result) {
        status = "Branch cut was not committed";
        return;
    }
    state.cut_branch(id, *found);
    branch_cut_done = true;
    status = "Branch cut; removed branch stays removed";
    rebuild_cubes();
}

void EcologyShowcaseApp::destroy_root() {
    if (root_destroyed || state.trees.empty())
        return;
    const std::uint64_t id = state.trees.begin()->first;
    const GlobalCell root = state.trees.begin()->second.root;
    auto result = submit_and_tick(root, carve_payload());
    if (!result) {
        status = result.error().message();
        return;
    }
    if (!*result) {
        status = "Root cut was not committed";
        return;
    }
    state.destroy_root(id);
    root_destroyed = true;
    status = "Root destroyed; this tree stops growing and seeding";
    rebuild_cubes();
}

std::string EcologyShowcaseApp::status_line() const {
    std::uint16_t stock = 0;
    if (auto it = state.patches.find(patch); it != state.patches.end())
        stock = it->second.stock;
    const std::string stage = state.trees.empty()
                                  ? std::string("None")
                                  : fmt::format("Some({})", stage_name(state.trees.begin()->second.stage));
    return fmt::format("{} · ecology {:.1f}s · {}× · grass {} / 100 · plants {} ({}) · seeds {} · {}",
                       paused ? "PAUSED" : "LIVE", static_cast<double>(state.clock_ms) / 1000.0,
                       speed_multiplier(speed), stock, state.trees.size(), stage, state.seeds.size(), status);
}

void EcologyShowcaseApp::rebuild_cubes() {
    std::vector<CubeInstance> out =
        window::volume_cube_instances(world->terrain(), kFacesCentre, m_terrain_scratch, window::BrickSet{});
    append_bodies(out);
    append_grass(out);
    append_seeds(out);
    append_trees(out);
    cubes = std::move(out);
    cubes_dirty = true;
}

void EcologyShowcaseApp::append_bodies(std::vector<CubeInstance>& out) {
    for (const auto& [entity, body] : world->bodies()) {
        const std::array<float, 4> q{static_cast<float>(body.rotation[0]), static_cast<float>(body.rotation[1]),
                                     static_cast<float>(body.rotation[2]), static_cast<float>(body.rotation[3])};
        const std::array<float, 3> p{static_cast<float>(body.position[0]), static_cast<float>(body.position[1]),
                                     static_cast<float>(body.position[2])};
        for (CubeInstance c : window::build_model_face_instances(body.volume, kFacesCentre)) {
            const auto r = rotate(q, c.offset);
            c.offset = {r[0] + p[0], r[1] + p[1], r[2] + p[2]};
            c.rotation = q;
            out.push_back(c);
        }
    }
}

void EcologyShowcaseApp::append_grass(std::vector<CubeInstance>& out) const {
    const auto& terrain = world->terrain();
    for (const auto& [id, p] : state.patches) {
        const auto kind = species.find(p.kind);
        QUARN_EXPECT(kind != species.end(), "a grass patch's species is in the species table");
        const std::uint64_t n = std::uint64_t{p.stock} * 81 / std::max<std::uint64_t>(p.capacity, 1);
        for (std::uint64_t k = 0; k < n; ++k) {
            const auto dx = static_cast<std::int64_t>(k % 9) - 4, dz = static_cast<std::int64_t>(k / 9) - 4;
            const auto s = free_soil_surface(terrain, {p.cell.x + dx, p.cell.y, p.cell.z + dz}, kind->second.soil,
                                             config, inputs);
            if (!s)
                continue;
            for (std::uint64_t j = 0; j < 3; ++j) {
                const double b = 0.1 + 0.025 * static_cast<double>((j + k) % 4);
                out.push_back(cube(centre_of(s->x) + (static_cast<double>(j) - 1) * 0.045,
                                   static_cast<double>(s->y) * kCell + b / 2,
                                   centre_of(s->z) + (static_cast<double>(k % 3) - 1) * 0.025,
                                   {0.02f, static_cast<float>(b), 0.025f}, grass_material));
            }
        }
    }
}

void EcologyShowcaseApp::append_seeds(std::vector<CubeInstance>& out) const {
    for (const auto& [id, seed] : state.seeds) {
        const auto kind = species.find(seed.species);
        QUARN_EXPECT(kind != species.end(), "a seed's species is in the species table");
        if (auto s = free_soil_surface(world->terrain(), seed.cell, kind->second.soil, config, inputs))
            out.push_back(cube(centre_of(s->x), static_cast<double>(s->y) * kCell + 0.015, centre_of(s->z),
                               {0.04f, 0.03f, 0.04f}, grass_material));
    }
}

void EcologyShowcaseApp::append_trees(std::vector<CubeInstance>& out) const {
    const auto& terrain = world->terrain();
    std::vector<bool> has_child;
    for (const auto& [id, tree] : state.trees) {
        if (!tree.alive)
            continue;
        const auto kind = species.find(tree.species);
        QUARN_EXPECT(kind != species.end(), "a tree's species is in the species table");
        const TreeSpecies& sp = kind->second;
        if (tree.grown == 0) {
            if (free_soil_surface(terrain, tree.root, sp.soil, config, inputs) != tree.root)
                continue;
            const double x = centre_of(tree.root.x), y = static_cast<double>(tree.root.y) * kCell + 0.1,
                         z = centre_of(tree.root.z);
            out.push_back(cube(x, y, z, {0.025f, 0.2f, 0.025f}, sp.wood));
            out.push_back(cube(x - 0.045, y + 0.04, z, {0.075f, 0.04f, 0.06f}, leaf_material));
            out.push_back(cube(x + 0.045, y + 0.04, z, {0.075f, 0.04f, 0.06f}, leaf_material));
            continue;
        }
        const std::size_t limit = std::min<std::size_t>(tree.grown, tree.cells.size());
        has_child.assign(limit, false);
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& c = tree.cells[i];
            if (!c.cut && c.parent && *c.parent < limit && *c.parent != i)
                has_child[*c.parent] = true;
        }
        const int r = tree.grown < 12 ? 1 : 3;
        const int reach = tree.grown < 12 ? 2 : 10;
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& c = tree.cells[i];
            if (c.cut || has_child[i] || !solid_with(terrain, c.cell, sp.wood))
                continue;
            const double cx = centre_of(c.cell.x), cy = centre_of(c.cell.y), cz = centre_of(c.cell.z);
            for (int dz = -r; dz <= r; ++dz)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        if (dx * dx + 2 * dy * dy + dz * dz > reach)
                            continue;
                        const double px = cx + 0.22 * dx, py = cy + 0.3 + 0.22 * dy, pz = cz + 0.22 * dz;
                        const GlobalCell at{static_cast<std::int64_t>(std::floor(4 * px)),
                                            static_cast<std::int64_t>(std::floor(4 * py)),
                                            static_cast<std::int64_t>(std::floor(4 * pz))};
                        if (!is_air(terrain, at))
                            continue;
                        const std::int64_t m = ((dx + dz + static_cast<std::int64_t>(i)) % 3 + 3) % 3;
                        const float s = m == 0 ? 0.18f : 0.22f;
                        out.push_back(cube(px, py, pz, {s, 0.2f, s}, leaf_material));
                    }
        }
    }
}

} // namespace quarn_client::ecology_demo
