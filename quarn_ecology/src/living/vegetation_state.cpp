/*
 * Checks the vegetation state and applies changes that come from outside a step. check() tests the
 * rules that stepping and planting rely on, beginning with size limits and going on to cover
 * species, species and the skeleton of each organism. disturb_cover() and disturb_covers() put
 * columns back to age 0 in the sorted list that step() ages, and organism_cell_check() completes a
 * growth request once its material is in the terrain.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>

#include <quarn_core/expect.hpp>

#include <quarn_ecology/cover/cover_field.hpp>

namespace quarn_ecology::living {

namespace {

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
        // Strictly ascending by x, then z: disturb_covers() searches this list with lower_bound,
        // and refusing equality leaves one entry per column.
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
    // A zero interval would make growth or seeding come due on each visit outside winter, and with
    // zero spacing same_kind_within() would find no neighbour. A tree must have water_max 0, so it
    // is accepted only where the clamped water depth is 0.
    if (s.biome_mask < 1 || s.biome_mask > 8191 || s.form > 24 || s.water_min > s.water_max ||
        (s.tree && s.water_max != 0) || s.spacing == 0 || s.height < 1 || s.height > 64 || s.crown < 1 ||
        s.crown > 20 || s.grow_interval_ms == 0 || s.seed_interval_ms == 0 || !colours || s.accent > 31 ||
        s.value_min > s.value_max)
        return false;
    return !s.tree || (s.wood != 0 && (s.trunk_width == 1 || s.trunk_width == 2));
}

} // namespace

std::string message(VegetationStateError error) {
    switch (error) {
    case VegetationStateError::Limits: return "invalid vegetation schema/limits";
    case VegetationStateError::CoverFieldLimits: return "cover field limits";
    case VegetationStateError::InvalidCoverSpecies: return "invalid cover species";
    case VegetationStateError::DuplicateCoverSpecies: return "duplicate cover species id";
    case VegetationStateError::InvalidSpecies: return "invalid species";
    case VegetationStateError::InvalidOrganism: return "invalid organism";
    case VegetationStateError::InvalidRoot: return "invalid root";
    case VegetationStateError::DisconnectedSkeleton: return "disconnected skeleton";
    case VegetationStateError::SkeletonCellLimit: return "skeleton cell limit";
    }
    return "";
}

// Searches in list order and gives null for an unknown id. The pointer leads into species, so it
// holds only until that vector changes.
const Species* VegetationState::find_species(std::uint16_t id) const {
    for (const auto& s : species)
        if (s.id == id)
            return &s;
    return nullptr;
}

std::expected<void, VegetationStateError> VegetationState::check() const {
    using E = VegetationStateError;
    // Runs first so that the loops below work on lists of bounded size.
    if (!state_limits_hold(*this))
        return std::unexpected(E::Limits);
    if (!cover_field.check_limits())
        return std::unexpected(E::CoverFieldLimits);
    for (std::size_t i = 0; i < cover_species.size(); ++i) {
        const auto& c = cover_species[i];
        if (!c.validate())
            return std::unexpected(E::InvalidCoverSpecies);
        const bool earlier = std::any_of(cover_species.begin(), cover_species.begin() + static_cast<std::ptrdiff_t>(i),
                                         [&](const auto& e) { return e.id == c.id; });
        // Cover species and species share one id space, so an id may stand in only one of the two
        // lists.
        if (earlier || find_species(c.id) != nullptr)
            return std::unexpected(E::DuplicateCoverSpecies);
    }
    std::unordered_set<std::uint16_t> species_ids;
    for (const auto& s : species)
        if (s.id == 0 || !species_ids.insert(s.id).second || !species_valid(s))
            return std::unexpected(E::InvalidSpecies);
    std::unordered_set<std::uint64_t> organism_ids;
    std::size_t total_cells = 0;
    const std::int64_t far_edge = std::int64_t{arena_size} - (kRootMargin + 1);
    for (const auto& o : organisms) {
        const std::size_t n = o.cell_count();
        // A missing list counts as length 0, so an organism without cells may leave these two
        // null.
        const bool lists_match = (o.parents ? o.parents->size() : 0) == n && (o.lost ? o.lost->size() : 0) == n;
        // Must be known before the skeleton loop, because manhattan_distance() relies on it to
        // avoid overflow.
        bool cells_in_limit = within_coordinate_limit(o.root);
        for (std::size_t i = 0; cells_in_limit && i < n; ++i)
            cells_in_limit = within_coordinate_limit(o.cell(i));
        // Ids must stay below next_organism_id, the value plant() hands out next, or a new
        // organism could repeat one.
        if (o.id == 0 || !organism_ids.insert(o.id).second || o.id >= next_organism_id ||
            species_ids.count(o.species) == 0 || o.vitality > 1000 || n > kMaxSkeletonCells || !lists_match ||
            o.grown > n || !cells_in_limit || pending_ms > 999 || o.root.x <= kRootMargin ||
            o.root.z <= kRootMargin || o.root.x >= far_edge || o.root.z >= far_edge)
            return std::unexpected(E::InvalidOrganism);
        if (n > 0 && (o.cell(0) != o.root || o.parent(0) != 0))
            return std::unexpected(E::InvalidRoot);
        // A parent must come earlier and touch its child by a face. Earlier parents rule out
        // loops, so following them from a cell ends at the root, and they let step() spread losses
        // in one pass.
        for (std::size_t i = 1; i < n; ++i) {
            const std::size_t p = o.parent(i);
            if (p >= i || manhattan_distance(o.cell(i), o.cell(p)) != 1)
                return std::unexpected(E::DisconnectedSkeleton);
        }
        total_cells += n;
    }
    if (total_cells > kMaxTotalSkeletonCells)
        return std::unexpected(E::SkeletonCellLimit);
    return {};
}

void VegetationState::refresh_cover_field(const quarn_worldgen::columns::ArenaColumns& columns) {
    // A field whose side is not 0 is kept, so repeated calls do not encode again.
    if (cover_field.side != 0 || cover_species.empty())
        return;
    cover_field = cover::encode_cover_field(columns);
}

void VegetationState::disturb_cover(std::uint64_t x, std::uint64_t z) {
    // Larger values would spill over the 16 bits each half of the key has; x = 3 and z = 7 pack to
    // 196615.
    if (x > 65535 || z > 65535)
        return;
    const std::uint32_t column = static_cast<std::uint32_t>(x << 16 | z);
    disturb_covers(std::span(&column, 1));
}

void VegetationState::disturb_covers(std::span<const std::uint32_t> columns) {
    // The list stays a sorted vector for the frame and the step; while the marks go in, its entries
    // keep their places and the marked ones wait in a set. Every entry a mark adds or resets has age
    // 0, and a full list drops the first entry of the smallest age: once any entry is at 0 that is
    // the first of the set and of the list's own age-0 entries, which only ever go from the front.
    // Only before that can the smallest age be above 0, and a single scan finds it.
    const auto key_of = [](const cover::DisturbedCover& d) { return std::uint32_t{d.x} << 16 | d.z; };
    const std::size_t listed = disturbed.size();
    std::vector<bool> gone(listed);
    std::set<std::uint32_t> fresh;
    // The size the list would have at this moment: old entries not marked gone plus the fresh
    // ones.
    std::size_t count = listed;
    std::size_t next_zero = 0;
    // next_zero only moves forward, since an entry that is gone or has an age above 0 cannot
    // become a candidate again during this call.
    const auto old_zero = [&]() -> std::optional<std::size_t> {
        while (next_zero < listed && (gone[next_zero] || disturbed[next_zero].age_ms != 0))
            ++next_zero;
        return next_zero < listed ? std::optional(next_zero) : std::nullopt;
    };
    const auto find_listed = [&](std::uint32_t key) -> std::optional<std::size_t> {
        const auto at = std::lower_bound(disturbed.begin(), disturbed.end(), key,
                                         [&](const cover::DisturbedCover& d, std::uint32_t k) { return key_of(d) < k; });
        if (at == disturbed.end() || key_of(*at) != key)
            return std::nullopt;
        const auto index = static_cast<std::size_t>(at - disturbed.begin());
        return gone[index] ? std::nullopt : std::optional(index);
    };
    // Suppose three entries with ages 500, 200 and 900 fill the list. The first new column drops
    // the one at 200; a second new column then drops the first new one, which is at age 0.
    const auto drop_youngest = [&] {
        const std::optional<std::size_t> zero = old_zero();
        if (!fresh.empty() && (!zero || *fresh.begin() < key_of(disturbed[*zero]))) {
            fresh.erase(fresh.begin());
        } else if (zero) {
            gone[*zero] = true;
        } else {
            std::optional<std::size_t> youngest;
            for (std::size_t i = 0; i < listed; ++i)
                if (!gone[i] && (!youngest || disturbed[i].age_ms < disturbed[*youngest].age_ms))
                    youngest = i;
            QUARN_EXPECT(youngest.has_value(), "a full disturbed list has an entry to drop");
            gone[*youngest] = true;
        }
        --count;
    };
    for (const std::uint32_t key : columns) {
        // Columns outside the arena are ignored, as check() would refuse them, and a repeat within
        // the call is already at age 0.
        if ((key >> 16) >= arena_size || (key & 0xFFFF) >= arena_size || fresh.contains(key))
            continue;
        if (const std::optional<std::size_t> index = find_listed(key)) {
            // An older entry moves to the set with age 0 and leaves count as it was; one already
            // at 0 stays where it is.
            if (disturbed[*index].age_ms != 0) {
                gone[*index] = true;
                fresh.insert(key);
            }
            continue;
        }
        if (count >= kMaxDisturbed)
            drop_youngest();
        fresh.insert(key);
        ++count;
    }
    if (fresh.empty() && count == listed)
        return;

    // Close the gaps of the dropped entries, then merge the set in from the back.
    std::size_t kept = 0;
    // kept does not pass i, so the copy overwrites only slots that have been read.
    for (std::size_t i = 0; i < listed; ++i)
        if (!gone[i])
            disturbed[kept++] = disturbed[i];
    disturbed.resize(kept + fresh.size());
    std::size_t write = disturbed.size();
    std::size_t read = kept;
    // Filling from the back keeps write at or above read, so no unread entry is overwritten. With
    // old keys 10 and 30 and fresh key 20, 30 moves to slot 2, 20 goes to slot 1 and 10 stays in
    // slot 0.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        while (read > 0 && key_of(disturbed[read - 1]) > *it)
            disturbed[--write] = disturbed[--read];
        disturbed[--write] =
            cover::DisturbedCover{static_cast<std::uint16_t>(*it >> 16), static_cast<std::uint16_t>(*it & 0xFFFF), 0};
    }
}

void VegetationState::organism_cell_check(const GrowthRequest& request, const quarn_voxel::Volume& terrain) {
    const auto it = std::find_if(organisms.begin(), organisms.end(), [&](const Organism& o) { return o.id == request.organism; });
    // A stale or repeated request carries an index that grown no longer matches, and its organism
    // may be gone by now; both are ignored.
    if (it == organisms.end() || it->grown != request.index)
        return;
    const auto s = terrain.sample(request.cell);
    // Only the requested material counts. Otherwise grown stays, and step() later asks for the
    // cell again or writes it off.
    if (s && s->is_solid() && s->material == request.material)
        ++it->grown;
}

} // namespace quarn_ecology::living
