#pragma once
// The showcase ecology's scene on a bare terrain volume: 2 x 3 x 2 bricks of stepped ground
// (h = 4 + x / 24 + z / 32, dirt below grass), the tree species, the settings, the soil values
// and a state holding the tree at (32, 7, 32) and the grass patch at (40, 7, 32). Growth is
// committed straight into the volume, one brick revision per cell, as a world would commit it.

#include <cstdint>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_ecology/core/ecology_state.hpp>
#include <quarn_ecology/core/showcase_species.hpp>

namespace quarn_ecology::test::showcase {

inline constexpr quarn_voxel::MaterialId kDirt = 2;
inline constexpr quarn_voxel::MaterialId kWood = 3;
inline constexpr quarn_voxel::MaterialId kGrass = 104;
inline constexpr quarn_voxel::MaterialId kMud = 213;
inline constexpr quarn_voxel::MaterialId kMoss = 214;
inline constexpr quarn_voxel::MaterialId kStone = 7;
inline constexpr quarn_voxel::GlobalCell kFocus{32, 7, 32};
inline constexpr quarn_voxel::GlobalCell kPatchCell{40, 7, 32};

inline std::int64_t ground_height(std::int64_t x, std::int64_t z) { return 4 + x / 24 + z / 32; }

inline core::TreeSpecies tree_species() { return core::showcase_tree_species(); }

inline core::EcologyConfig config() { return core::showcase_config(); }

/// The stepped ground of bricks x 0..=1, y 0..=2, z 0..=1 (revision 1 each).
inline quarn_voxel::Volume terrain() {
    quarn_voxel::Volume v(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bz = 0; bz < 2; ++bz)
        for (std::int64_t bx = 0; bx < 2; ++bx)
            for (std::int64_t by = 0; by < 3; ++by) {
                for (std::int64_t z = 0; z < 32; ++z)
                    for (std::int64_t y = 0; y < 32; ++y)
                        for (std::int64_t x = 0; x < 32; ++x) {
                            const std::int64_t h = ground_height(bx * 32 + x, bz * 32 + z);
                            const std::int64_t gy = by * 32 + y;
                            cells[static_cast<std::size_t>((z * 32 + y) * 32 + x)] =
                                gy < h ? kDirt : (gy == h ? kGrass : quarn_voxel::kAir);
                        }
                const auto inserted = v.insert_brick(
                    {bx, by, bz}, quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false));
                QUARN_EXPECT(inserted.has_value(), "showcase terrain brick inserts");
            }
    return v;
}

/// The value 128 at the top solid cell of every column.
inline core::EcologyInputs inputs() {
    core::EcologyInputs in;
    for (std::int64_t z = 0; z < 64; ++z)
        for (std::int64_t x = 0; x < 64; ++x)
            in.soil_values.emplace(quarn_voxel::GlobalCell{x, ground_height(x, z), z}, 128);
    return in;
}

/// Writes one cell of a loaded brick and gives the brick the volume's next revision.
inline void write_cell(quarn_voxel::Volume& v, const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId m) {
    const auto split = c.split();
    auto brick = v.brick(split.brick);
    QUARN_EXPECT(brick && brick->has_value(), "written cell lies in a loaded brick");
    auto b = **brick;
    b.set_cell(split.local, m);
    b.set_revision(quarn_voxel::Revision{v.next_revision()});
    QUARN_EXPECT(v.insert_brick(split.brick, std::move(b)).has_value(), "written brick inserts");
}

struct Scene {
    quarn_voxel::Volume terrain = showcase::terrain();
    core::EcologyConfig config = showcase::config();
    core::EcologyInputs inputs = showcase::inputs();
    core::SpeciesTable species{{1, tree_species()}};
    core::EcologyState state;
    std::uint64_t tree = 0;
    std::uint64_t patch = 0;

    Scene() {
        const auto planted = core::place_tree(state, terrain, species.at(1), inputs, config, kFocus);
        QUARN_EXPECT(planted.has_value(), "the scene's tree is planted");
        tree = *planted;
        const auto added = state.add_patch(1, kPatchCell, 100);
        QUARN_EXPECT(added.has_value(), "the scene's patch is added");
        patch = *added;
    }

    /// Commits a proposal as its caller does: the writes in order while their cells are air, then
    /// the outcome. Returns the number of cells committed.
    std::size_t commit(const core::GrowthProposal& p) {
        if (!p.still_valid(terrain, inputs)) {
            state.record_outcome(p, core::ProposalOutcome::Stale);
            return 0;
        }
        core::GrowthProposal done = p;
        done.writes.clear();
        for (const auto& w : p.writes) {
            const auto s = terrain.sample(w.cell);
            if (!s || !s->is_empty())
                break;
            write_cell(terrain, w.cell, w.material);
            done.writes.push_back(w);
        }
        if (done.writes.empty()) {
            state.record_outcome(p, core::ProposalOutcome::Refused);
            return 0;
        }
        const core::Tree& grown_tree = state.trees.at(p.tree);
        const auto& tree_cells = grown_tree.cells;
        std::uint32_t last = 0;
        while (last < tree_cells.size() && tree_cells[last].cell != done.writes.back().cell)
            ++last;
        QUARN_EXPECT(last < tree_cells.size(), "committed cell belongs to its skeleton");
        done.grown = last + 1;
        done.cost_ms = done.writes.size() * species.at(grown_tree.species).grow_interval_ms;
        state.record_outcome(done, core::ProposalOutcome::Committed);
        return done.writes.size();
    }

    /// Steps of `config.step_ms` for `ms` in all, committing every proposal.
    void run(std::uint64_t ms) {
        while (ms > 0) {
            const std::uint64_t chunk = std::min(ms, config.step_ms);
            auto report = state.step(terrain, species, inputs, config, chunk);
            QUARN_EXPECT(report.has_value(), "the scene's ecology steps");
            for (const auto& p : report->proposals)
                commit(p);
            ms -= chunk;
        }
    }
};

} // namespace quarn_ecology::test::showcase
