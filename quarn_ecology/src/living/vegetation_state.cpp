#include <quarn_ecology/living/vegetation_state.hpp>

#include <algorithm>
#include <unordered_set>

#include <quarn_ecology/cover/cover_field.hpp>

namespace quarn_ecology::living {

namespace {

std::expected<void, std::string> vegetation_refusal(const char* text) { return std::unexpected(std::string(text)); }

bool within_coordinate_limit(const quarn_voxel::GlobalCell& c) {
    const auto ok = [](std::int64_t v) { return v >= -kMaxCoordinate && v <= kMaxCoordinate; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

std::int64_t manhattan_distance(const quarn_voxel::GlobalCell& a, const quarn_voxel::GlobalCell& b) {
    // Both cells are within the coordinate limit here, so no difference can overflow.
    return std::abs(a.x - b.x) + std::abs(a.y - b.y) + std::abs(a.z - b.z);
}

bool state_limits_hold(const VegetationState& s) {
    if (s.schema != kVegetationSchema || s.species.size() > kMaxSpecies || s.season_length_ms == 0 ||
        s.arena_size < kMinArenaSize || s.arena_size > kMaxArenaSize || s.organisms.size() > kMaxOrganisms ||
        s.exclusion.size() > kMaxExclusionPoints || s.cover_species.size() > kMaxCoverSpecies || s.generator > 2 ||
        s.disturbed.size() > kMaxDisturbed)
        return false;
    for (std::size_t i = 0; i < s.disturbed.size(); ++i) {
        const auto& d = s.disturbed[i];
        if (d.x >= s.arena_size || d.z >= s.arena_size)
            return false;
        if (i > 0) {
            const auto& p = s.disturbed[i - 1];
            if (std::pair(p.x, p.z) >= std::pair(d.x, d.z))
                return false;
        }
    }
    return true;
}

bool species_valid(const Species& s) {
    const bool colours = std::all_of(s.season_colours.begin(), s.season_colours.end(), [](auto c) { return c <= 31; });
    if (s.biome_mask < 1 || s.biome_mask > 8191 || s.form > 24 || s.water_min > s.water_max ||
        (s.tree && s.water_max != 0) || s.spacing == 0 || s.height < 1 || s.height > 64 || s.crown < 1 ||
        s.crown > 20 || s.grow_interval_ms == 0 || s.seed_interval_ms == 0 || !colours || s.accent > 31 ||
        s.value_min > s.value_max)
        return false;
    return !s.tree || (s.wood != 0 && (s.trunk_width == 1 || s.trunk_width == 2));
}

} // namespace

const Species* VegetationState::find_species(std::uint16_t id) const {
    for (const auto& s : species)
        if (s.id == id)
            return &s;
    return nullptr;
}

std::expected<void, std::string> VegetationState::check() const {
    if (!state_limits_hold(*this))
        return vegetation_refusal("invalid vegetation schema/limits");
    if (!cover_field.check_limits())
        return vegetation_refusal("cover field limits");
    for (std::size_t i = 0; i < cover_species.size(); ++i) {
        const auto& c = cover_species[i];
        if (!c.validate())
            return vegetation_refusal("invalid cover species");
        const bool earlier = std::any_of(cover_species.begin(), cover_species.begin() + static_cast<std::ptrdiff_t>(i),
                                         [&](const auto& e) { return e.id == c.id; });
        if (earlier || find_species(c.id) != nullptr)
            return vegetation_refusal("duplicate cover species id");
    }
    std::unordered_set<std::uint16_t> species_ids;
    for (const auto& s : species)
        if (s.id == 0 || !species_ids.insert(s.id).second || !species_valid(s))
            return vegetation_refusal("invalid species");
    std::unordered_set<std::uint64_t> organism_ids;
    std::size_t total_cells = 0;
    const std::int64_t far_edge = std::int64_t{arena_size} - (kRootMargin + 1);
    for (const auto& o : organisms) {
        const std::size_t n = o.cell_count();
        const bool lists_match = (o.parents ? o.parents->size() : 0) == n && (o.lost ? o.lost->size() : 0) == n;
        bool cells_in_limit = within_coordinate_limit(o.root);
        for (std::size_t i = 0; cells_in_limit && i < n; ++i)
            cells_in_limit = within_coordinate_limit(o.cell(i));
        if (o.id == 0 || !organism_ids.insert(o.id).second || o.id >= next_organism_id ||
            species_ids.count(o.species) == 0 || o.vitality > 1000 || n > kMaxSkeletonCells || !lists_match ||
            o.grown > n || !cells_in_limit || pending_ms > 999 || o.root.x <= kRootMargin ||
            o.root.z <= kRootMargin || o.root.x >= far_edge || o.root.z >= far_edge)
            return vegetation_refusal("invalid organism");
        if (n > 0 && (o.cell(0) != o.root || o.parent(0) != 0))
            return vegetation_refusal("invalid root");
        for (std::size_t i = 1; i < n; ++i) {
            const std::size_t p = o.parent(i);
            if (p >= i || manhattan_distance(o.cell(i), o.cell(p)) != 1)
                return vegetation_refusal("disconnected skeleton");
        }
        total_cells += n;
    }
    if (total_cells > kMaxTotalSkeletonCells)
        return vegetation_refusal("skeleton cell limit");
    return {};
}

void VegetationState::refresh_cover_field(const quarn_worldgen::columns::ArenaColumns& columns) {
    if (cover_field.side != 0 || cover_species.empty())
        return;
    cover_field = cover::encode_cover_field(columns);
}

void VegetationState::disturb_cover(std::uint64_t x, std::uint64_t z) {
    if (x > 65535 || z > 65535 || x >= arena_size || z >= arena_size)
        return;
    const auto key = std::pair(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(z));
    const auto less = [](const cover::DisturbedCover& d, const std::pair<std::uint16_t, std::uint16_t>& k) {
        return std::pair(d.x, d.z) < k;
    };
    auto at = std::lower_bound(disturbed.begin(), disturbed.end(), key, less);
    if (at != disturbed.end() && at->x == key.first && at->z == key.second) {
        at->age_ms = 0;
        return;
    }
    if (disturbed.size() >= kMaxDisturbed) {
        // The youngest entry makes room: the first of the smallest age.
        const auto youngest = std::min_element(disturbed.begin(), disturbed.end(),
                                               [](const auto& a, const auto& b) { return a.age_ms < b.age_ms; });
        disturbed.erase(youngest);
        at = std::lower_bound(disturbed.begin(), disturbed.end(), key, less);
    }
    disturbed.insert(at, cover::DisturbedCover{key.first, key.second, 0});
}

void VegetationState::organism_cell_check(const GrowthRequest& request, const quarn_voxel::Volume& terrain) {
    const auto it = std::find_if(organisms.begin(), organisms.end(), [&](const Organism& o) { return o.id == request.organism; });
    if (it == organisms.end() || it->grown != request.index)
        return;
    const auto s = terrain.sample(request.cell);
    if (s && s->is_solid() && s->material == request.material)
        ++it->grown;
}

} // namespace quarn_ecology::living
