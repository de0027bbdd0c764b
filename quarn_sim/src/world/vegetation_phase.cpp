// The living vegetation layer's part of the tick: ground cover disturbed around committed edits,
// one living step, and the cells growing organisms want turned into the world's own fill requests.

#include <quarn_sim/cover_scan.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_core/numeric.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

#include "../ice/cell_reader.hpp"
#include "cell_fill_request.hpp"

namespace quarn_sim {

namespace {

using quarn_core::i128;
using quarn_voxel::GlobalCell;

// Search limits in cells, not metres: ground_of climbs at most 64 and then descends at most 160.
constexpr std::int64_t kGroundRise = 64;
constexpr std::int64_t kGroundFall = 160;
constexpr std::int64_t kSearchAbove = 4;
constexpr std::int64_t kWindowAbove = 3;
constexpr std::int64_t kWindowBelow = 10;
constexpr std::int64_t kMaxCoverColumn = 65535;
constexpr std::size_t kGrowthInFlight = 4;
// In ticks, so five seconds between accepted growth requests.
constexpr std::uint64_t kGrowthSpacing = 300;
constexpr std::uint64_t kGrowthIdBase = 0x4800'0000'0000'0000;
/// Ids of different ticks never meet: a step makes at most four requests.
constexpr std::uint64_t kGrowthIdsPerTick = 8;
// Below 2^61 ticks the product with 8 ids per tick stays under 2^64 and cannot wrap; the sum with
// the base is checked separately.
constexpr std::uint64_t kGrowthTickLimit = std::uint64_t{1} << 61;

/// The last cell a half-open extent ending at `metres` reaches.
std::int64_t last_cell(double metres, double cell, std::int64_t first) {
    // With cells of 0.5, an end at 2.0 gives 4 and so last cell 3, while 2.1 gives 5 and last cell
    // 4. The result is never below `first`, so a flat box still covers one cell, and the smallest
    // value is not decremented, as that would overflow.
    const auto end = quarn_core::saturating_cast<std::int64_t>(std::ceil(metres / cell));
    return std::max(first, end == std::numeric_limits<std::int64_t>::min() ? end : end - 1);
}

/// The ground of column (x, z) searched from `start`: up through solid cells, then down through
/// empty ones. None when a cell is unavailable or the column stays empty.
std::optional<std::int64_t> ground_of(ice_detail::CellReader& reader, std::int64_t x, std::int64_t start,
                                      std::int64_t z) {
    std::int64_t y = start;
    quarn_voxel::CellSample cell = reader.sample({x, y, z});
    // With solid cells up to 12 and a start at 10, this stops at the empty 13 and the fall below
    // steps back to 12. If all 64 steps stay solid, the cell reached is itself taken as the
    // ground.
    for (std::int64_t rise = 0; cell.is_solid() && rise < kGroundRise; ++rise) {
        if (y == std::numeric_limits<std::int64_t>::max())
            return std::nullopt;
        cell = reader.sample({x, ++y, z});
    }
    for (std::int64_t fall = 0; cell.is_empty(); ++fall) {
        if (fall == kGroundFall || y == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        cell = reader.sample({x, --y, z});
    }
    // The fall ends at the first cell that is not empty, which may also be an unavailable one.
    if (!cell.is_solid())
        return std::nullopt;
    return y;
}

/// None once the tick leaves the id range.
std::optional<quarn_core::RequestId> growth_request_id(std::uint64_t tick, std::size_t index) {
    if (tick >= kGrowthTickLimit)
        return std::nullopt;
    // Tick 1 and index 2 give the base plus 10.
    const auto first = quarn_core::checked_add(kGrowthIdBase, tick * kGrowthIdsPerTick);
    const auto id = first ? quarn_core::checked_add(*first, std::uint64_t{index}) : std::nullopt;
    if (!id)
        return std::nullopt;
    return quarn_core::RequestId{*id};
}

} // namespace

CoverScan cover_scan_of(const EditBox& box, double cell_size) {
    CoverScan scan;
    scan.min_x = ice_detail::floor_cell(box.min[0] / cell_size);
    scan.min_y = ice_detail::floor_cell(box.min[1] / cell_size);
    const std::int64_t min_z = ice_detail::floor_cell(box.min[2] / cell_size);
    scan.max_x = last_cell(box.max[0], cell_size, scan.min_x);
    scan.max_y = last_cell(box.max[1], cell_size, scan.min_y);
    scan.max_z = last_cell(box.max[2], cell_size, min_z);
    // The cursor starts at the low corner. Only x returns to its minimum, row by row, so the
    // lowest z need not be kept.
    scan.x = scan.min_x;
    scan.z = min_z;
    return scan;
}

// Visits at most `budget` columns and leaves the rest queued with the cursor in place, so a large
// edit is spread over several calls. Returns the number visited.
std::uint64_t scan_cover(std::deque<CoverScan>& scans, quarn_ecology::living::VegetationState& state,
                         const quarn_voxel::Volume& terrain, std::uint64_t budget) {
    ice_detail::CellReader reader(terrain);
    // Columns (x << 16 | z): the layer ignores every column outside 0..65535 on either axis.
    std::vector<std::uint32_t> marks;
    std::uint64_t visits = 0;
    while (visits < budget && !scans.empty()) {
        CoverScan& scan = scans.front();
        // A finished scan is dropped without using any of the budget.
        if (scan.z > scan.max_z) {
            scans.pop_front();
            continue;
        }
        // The column is noted and the cursor moved on before the search, so skipping a column
        // below cannot lead to visiting it again.
        const std::int64_t x = scan.x;
        const std::int64_t z = scan.z;
        if (x < scan.max_x) {
            ++scan.x;
        } else {
            scan.x = scan.min_x;
            if (z == std::numeric_limits<std::int64_t>::max())
                scans.pop_front();
            else
                ++scan.z;
        }
        ++visits;
        // Widened because adding to a height near the 64-bit limit would overflow; such a column
        // is skipped but still counts as a visit.
        const i128 start = static_cast<i128>(scan.max_y) + kSearchAbove;
        if (start > std::numeric_limits<std::int64_t>::max())
            continue;
        const auto ground = ground_of(reader, x, static_cast<std::int64_t>(start), z);
        // An edit spanning heights 20 to 22 marks ground from 10 to 25. The limits on x and z also
        // protect the packing: a z above 65535 would spill into the bits of x.
        if (ground && static_cast<i128>(*ground) >= static_cast<i128>(scan.min_y) - kWindowBelow &&
            static_cast<i128>(*ground) <= static_cast<i128>(scan.max_y) + kWindowAbove &&
            x >= 0 && x <= kMaxCoverColumn && z >= 0 && z <= kMaxCoverColumn)
            marks.push_back(static_cast<std::uint32_t>(x << 16 | z));
    }
    state.disturb_covers(marks);
    return visits;
}

std::expected<void, TickError> World::vegetation_phase(
    std::span<const std::pair<quarn_core::RequestId, CommittedEdit>> committed,
    std::span<const std::pair<quarn_core::RequestId, std::string>> rejected) {
    if (!m_vegetation)
        return {};
    // Out of the record for the phase, as the queue reads the world while it takes requests.
    VegetationInstall install = std::move(*m_vegetation);
    m_vegetation.reset();
    // Declared after `install`, so it is destroyed first and puts the record back on every return
    // path while `install` still exists.
    struct PutBack {
        World& world;
        VegetationInstall& install;
        ~PutBack() { world.m_vegetation.emplace(std::move(install)); }
    } put_back{*this, install};

    const double cell = terrain_cell_size();
    for (const auto& [id, edit] : committed) {
        // A commit of the layer's own growth frees its slot and is reported to its organism; it
        // does not disturb the ground cover as other edits do.
        if (const auto growing = install.growth_in_flight.find(id); growing != install.growth_in_flight.end()) {
            // Copied before the erase, which ends the entry's life.
            const auto request = growing->second;
            install.growth_in_flight.erase(growing);
            install.state.organism_cell_check(request, m_terrain.volume);
            continue;
        }
        for (const EditBox& box : edit_boxes_in_volume(edit.transaction, m_terrain.volume_id, cell))
            install.cover_scan.push_back(cover_scan_of(box, cell));
    }
    scan_cover(install.cover_scan, install.state, m_terrain.volume);
    // Ids that are not growth requests are simply not found, so the whole list can be passed
    // through.
    for (const auto& [id, reason] : rejected)
        install.growth_in_flight.erase(id);

    // Three ticks make 50 ms.
    const std::uint64_t step_ms = m_tick % 3 == 1 ? 16 : 17;
    const auto cells = install.state.step(install.columns, m_terrain.volume, step_ms);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (install.growth_in_flight.size() >= kGrowthInFlight)
            break;
        // An accepted request sets the last submit to this very tick, so the next round stops
        // here: at most one is accepted per tick.
        if (install.last_growth_submit &&
            quarn_core::saturating_sub(m_tick, *install.last_growth_submit) < kGrowthSpacing)
            break;
        // An organism waits for its earlier request to be committed or rejected before it gets
        // another.
        const bool waiting = std::ranges::any_of(install.growth_in_flight, [&](const auto& entry) {
            return entry.second.organism == cells[i].organism;
        });
        if (waiting)
            continue;
        // The index goes into the id, so a cell tried after a refused one has a different id.
        const auto id = growth_request_id(m_tick, i);
        if (!id)
            return std::unexpected(TickError{TickError::CounterExhausted{}});
        const IntentRequest request = cell_fill_request(*id, cells[i].cell, cells[i].material, kGrowthRequestWord);
        // A refused request takes no slot and starts no waiting time, so the next cell may be
        // tried in the same tick.
        if (!submit_own_intent(request))
            continue;
        install.growth_in_flight.emplace(*id, cells[i]);
        install.last_growth_submit = m_tick;
    }
    return {};
}

} // namespace quarn_sim
