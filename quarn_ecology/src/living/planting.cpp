/*
 * Decides whether an organism may stand at a root cell and, if so, adds it with its full skeleton
 * worked out in advance. plant() tests caps, arena margins, water, exclusions, soil, free space
 * and spacing, then shapes a tree with build_branch_skeleton() and tests its cells. Apart from
 * bringing a stale index up to date, it changes nothing until the last test has passed, so a
 * refusal uses up no organism id. The terrain is only read here.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <algorithm>

#include <quarn_core/splitmix.hpp>

namespace quarn_ecology::living {

namespace {

using quarn_voxel::GlobalCell;

// |a - b| without the overflow a plain subtraction of far cells could meet.
std::uint64_t abs_difference(std::int64_t a, std::int64_t b) {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                 : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool near_exclusion(const GlobalCell& e, std::int64_t x, std::int64_t z) {
    const std::uint64_t dx = abs_difference(e.x, x);
    const std::uint64_t dz = abs_difference(e.z, z);
    const auto r = static_cast<std::uint64_t>(kExclusionRadius);
    // The two range tests come first, so each square stays below r * r and far cells cannot make
    // it wrap.
    return dx < r && dz < r && dx * dx + dz * dz < r * r;
}

std::optional<std::size_t> position_of(const std::vector<GlobalCell>& cells, const GlobalCell& c) {
    const auto it = std::find(cells.begin(), cells.end(), c);
    if (it == cells.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - cells.begin());
}

} // namespace

bool accepts_site(const Species& s, quarn_worldgen::columns::TerrainClass cls, std::uint8_t moisture,
                  quarn_voxel::MaterialId soil) {
    const auto bit = static_cast<unsigned>(cls);
    // The bound on bit keeps the shift defined. A mask of 5 accepts classes 0 and 2, and an empty
    // soil list accepts no site.
    return bit < 16 && (s.biome_mask >> bit & 1) != 0 &&
           std::find(s.soil.begin(), s.soil.end(), soil) != s.soil.end() && moisture >= s.value_min &&
           moisture <= s.value_max;
}

bool clear_above(const quarn_voxel::Volume& terrain, const GlobalCell& root, std::int64_t count) {
    for (std::int64_t j = 0; j < count; ++j) {
        const auto s = terrain.sample({root.x, root.y + j, root.z});
        if (!s || !s->is_empty())
            return false;
    }
    return true;
}

BranchSkeleton build_branch_skeleton(const GlobalCell& root, const Species& species, std::uint64_t hash) {
    // Signed throughout: a short trunk makes T - 2 and T - 4 negative instead of wrapping.
    const std::int64_t t_height = std::int64_t{species.height} + static_cast<std::int64_t>(hash % 5);
    const std::int64_t width = species.trunk_width;
    BranchSkeleton out;
    // Parent indices fit 16 bits within the species limits of check(): at most 66 trunk layers of
    // 4 cells and 240 branch cells.
    const auto append = [&](const GlobalCell& c, std::size_t parent) {
        out.cells.push_back(c);
        out.parents.push_back(static_cast<std::uint16_t>(parent));
    };
    for (std::int64_t d = 0; d < t_height - 2; ++d)
        for (std::int64_t gz = 0; gz < width; ++gz)
            for (std::int64_t gx = 0; gx < width; ++gx) {
                GlobalCell parent;
                if (gx == 0 && gz == 0)
                    parent = {root.x, root.y + d - 1, root.z};
                else if (gx == 0)
                    parent = {root.x, root.y + d, root.z + gz - 1};
                else
                    parent = {root.x + gx - 1, root.y + d, root.z + gz};
                // The order of the loops puts a parent into the list before its child. The root
                // cell's computed parent lies below the trunk and is not found, so value_or(0)
                // makes cell 0 its own parent, as check() demands.
                append({root.x + gx, root.y + d, root.z + gz}, position_of(out.cells, parent).value_or(0));
            }

    const std::int64_t tiers = species.form == 1 ? 3 : 2;
    const std::int64_t length = std::max<std::int64_t>(species.form == 2 ? species.crown >> 1 : species.crown, 2);
    const std::int64_t rise = species.form == 3 ? -1 : 1;
    static constexpr std::int64_t kDirX[4] = {1, 0, -1, 0};
    static constexpr std::int64_t kDirZ[4] = {0, 1, 0, -1};
    for (std::int64_t tier = 0; tier < tiers; ++tier) {
        // With t_height 14 the tiers start 6, 8 and 10 above the root. Odd directions start one
        // higher, capped at t_height - 4, one below the top trunk layer.
        const std::int64_t base = tier * ((t_height - 2) / 6) + (t_height - 2) / 2;
        for (std::int64_t k = 0; k < 4; ++k) {
            GlobalCell at{root.x, root.y + std::min(base + k % 2, t_height - 4), root.z};
            const auto start = position_of(out.cells, at);
            if (!start)
                continue;  // a trunk too short to carry branches
            std::size_t parent = *start;
            for (std::int64_t i = 0; i < length; ++i) {
                // Two steps out are followed by one up or down. Moving along one axis at a time
                // keeps a cell face to face with its parent.
                if (i % 3 == 2) {
                    at.y += rise;
                } else {
                    at.x += kDirX[k];
                    at.z += kDirZ[k];
                }
                // A step into an existing cell, such as the second column of a wide trunk, adds no
                // duplicate and only moves the parent.
                if (const auto existing = position_of(out.cells, at)) {
                    parent = *existing;
                } else {
                    append(at, parent);
                    parent = out.cells.size() - 1;
                }
            }
        }
    }
    return out;
}

bool VegetationState::plant(const quarn_worldgen::columns::ArenaColumns& columns, const quarn_voxel::Volume& terrain,
                            std::uint16_t species_id, const GlobalCell& root) {
    if (index.indexed_count() != organisms.size())
        index.rebuild(organisms);
    const Species* found = find_species(species_id);
    if (found == nullptr)
        return false;
    const Species& s = *found;
    if (s.tree ? index.tree_count() >= kMaxTrees : index.small_plant_count() >= kMaxSmallPlants)
        return false;
    const std::int64_t far_edge = std::int64_t{arena_size} - (kRootMargin + 1);
    const auto [x, y, z] = root;
    // These are the margins check() applies to roots; y must be at least 1 because the ground is
    // sampled at y - 1.
    if (x <= kRootMargin || z <= kRootMargin || y < 1 || x >= far_edge || z >= far_edge)
        return false;
    // Leaves room for the tallest shape: a branch starts at most height above the root and a crown
    // of 20 rises 6 more, which stays inside the height + 8 cells that clear_above() tests.
    if (y > kMaxPlantTop - 8 - std::int64_t{s.height})
        return false;
    const std::int32_t depth = std::clamp(columns.water_depth_at(x, z), 0, 255);
    if (depth < s.water_min || depth > s.water_max)
        return false;
    if (std::any_of(exclusion.begin(), exclusion.end(), [&](const GlobalCell& e) { return near_exclusion(e, x, z); }))
        return false;
    const auto ground = terrain.sample({x, y - 1, z});
    if (!ground || !ground->is_solid())
        return false;
    if (!accepts_site(s, columns.class_at(x, z), columns.moisture_at(x, z), ground->material))
        return false;
    if (!clear_above(terrain, root, s.tree ? std::int64_t{s.height} + 8 : 4))
        return false;
    if (!s.tree && index.tree_footprint(root))
        return false;
    // The distance comes from the new species alone, and trees are compared only with trees, small
    // plants only with small plants.
    if (index.same_kind_within(x, z, s.tree, s.spacing))
        return false;
    BranchSkeleton skeleton;
    if (s.tree) {
        // The same h goes to build_branch_skeleton(), so the trunk height tested here is the one
        // it builds.
        const std::uint64_t h = quarn_core::mix64(next_organism_id ^ seed);
        // A trunk height of 3 or less carries no branch (and at 2 not even the root cell); such a
        // seed is refused like any unsuitable site.
        if (s.height + h % 5 <= 3)
            return false;
        skeleton = build_branch_skeleton(root, s, h);
    }
    // For a small plant the skeleton is empty and this loop does nothing.
    for (const auto& c : skeleton.cells) {
        const auto cs = terrain.sample(c);
        if (!cs || !cs->is_empty() || index.small_plant_at(c))
            return false;
    }
    Organism o;
    o.id = next_organism_id++;
    o.species = s.id;
    o.root = root;
    // Must be sized before the cells are moved out below. It is created as a non-const vector
    // because mark_lost() casts the const away to write in place.
    o.lost = std::make_shared<std::vector<std::uint8_t>>(skeleton.cells.size(), 0);
    o.cells = std::make_shared<const std::vector<GlobalCell>>(std::move(skeleton.cells));
    o.parents = std::make_shared<const std::vector<std::uint16_t>>(std::move(skeleton.parents));
    o.updated_at_ms = clock_ms;
    o.seeded_at_ms = clock_ms;
    // The tree flag agrees with rebuild(), which tests for cells, because a tree that gets this
    // far has at least one.
    index.insert({x, y, z, s.tree});
    index.note_planted();
    organisms.push_back(std::move(o));
    return true;
}

} // namespace quarn_ecology::living
