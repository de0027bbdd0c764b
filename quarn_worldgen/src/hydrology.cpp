/*
 * Works out where water runs on a grid of quantised heights. The flood starts at the outlets and
 * gives each cell a receiver, a filled level and a place in the flood order, in which a receiver
 * comes before the cells that drain into it. The rest leans on that order: walking it backwards
 * carries sums and flags downstream, walking it forwards carries levels upstream. Outlets are
 * their own receivers, which is how a course ends. Lakes, breaching and rivers are all derived
 * from one flood result, which goes stale as soon as the heights change.
 */
#include <quarn_worldgen/hydrology.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

#include "flood_queue.hpp"

namespace quarn_worldgen::hydrology {

namespace {

// Receivers hold cell indices as i32 with -1 for unset, so the count must fit; the largest side
// that passes is 46340.
std::size_t cell_count(std::uint32_t n) {
    const std::size_t count = std::size_t{n} * n;
    QUARN_EXPECT(count <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                 "hydrology grid indices fit i32");
    return count;
}

// Calls f(m) for every neighbour of cell c inside the grid, in the neighbour order.
template <typename F>
void for_each_neighbour(std::uint32_t c, std::uint32_t n, F&& f) {
    // Signed 64-bit coordinates let a step off the left or top edge become -1 and fail the bounds
    // test instead of wrapping into another row.
    const auto x = static_cast<std::int64_t>(c % n);
    const auto z = static_cast<std::int64_t>(c / n);
    for (const auto& [dx, dz] : kNeighbours) {
        const std::int64_t nx = x + dx;
        const std::int64_t nz = z + dz;
        if (nx < 0 || nz < 0 || nx >= n || nz >= n)
            continue;
        f(static_cast<std::uint32_t>(nz * n + nx));
    }
}

bool own_receiver(const std::vector<std::int32_t>& receivers, std::uint32_t c) {
    return receivers[c] == static_cast<std::int32_t>(c);
}

} // namespace

// Sixteenths of a height unit, rounded down also below zero: 5.3 becomes 84 and -0.01 becomes -1.
std::int32_t quantise_height(double h) { return quarn_core::saturating_cast<std::int32_t>(std::floor(h * 16.0)); }

FloodResult priority_flood(std::span<const std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets) {
    const std::size_t count = cell_count(n);
    QUARN_EXPECT(heights.size() == count, "flood heights hold n × n cells");
    QUARN_EXPECT(outlets.size() == count, "flood outlet mask holds n × n cells");

    FloodResult r;
    r.filled.assign(heights.begin(), heights.end());
    r.receivers.assign(count, -1);
    r.order.reserve(count);
    std::vector<std::uint8_t> visited(count, 0);

    // Filled levels are maxima of input heights, so they stay within this range, as the queue
    // requires. An empty grid has no smallest element to read and takes 0..0.
    const auto [lo, hi] = count == 0 ? std::pair<std::int32_t, std::int32_t>{0, 0}
                                     : std::pair{*std::ranges::min_element(heights), *std::ranges::max_element(heights)};
    detail::FloodQueue queue(lo, hi);
    bool any_outlet = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (outlets[i] == 0)
            continue;
        any_outlet = true;
        r.receivers[i] = static_cast<std::int32_t>(i);
        visited[i] = 1;
        queue.push(heights[i], i);
    }
    // Without an outlet nothing is queued, and the order would stay empty with the receivers left
    // at -1.
    QUARN_EXPECT(any_outlet, "priority_flood needs at least one outlet");

    std::int32_t level = 0;
    std::uint32_t c = 0;
    while (queue.pop(level, c)) {
        r.order.push_back(c);
        for_each_neighbour(c, n, [&](std::uint32_t m) {
            if (visited[m])
                return;
            // Marked when queued, not when popped, so a cell enters the queue once and keeps the
            // first popped neighbour as its receiver.
            visited[m] = 1;
            r.receivers[m] = static_cast<std::int32_t>(c);
            // A cell behind a higher rim is raised to the level the flood had to climb: ground at
            // 5 reached from a cell popped at 9 is filled to 9, while ground at 12 stays 12.
            r.filled[m] = std::max(heights[m], level);
            queue.push(r.filled[m], m);
        });
    }
    return r;
}

// Counts the cells draining through each cell, itself included. In reverse flood order a cell's
// sum is complete before it is handed on, so three cells in a line above an outlet hold 1, 2 and
// 3, and the outlet 4.
std::vector<std::uint32_t> flow_accumulation(const FloodResult& flood) {
    QUARN_EXPECT(flood.receivers.size() == flood.order.size(), "flood order holds every cell");
    std::vector<std::uint32_t> acc(flood.receivers.size(), 1);
    for (auto it = flood.order.rbegin(); it != flood.order.rend(); ++it) {
        const std::uint32_t c = *it;
        if (!own_receiver(flood.receivers, c))
            acc[static_cast<std::size_t>(flood.receivers[c])] += acc[c];
    }
    return acc;
}

// A lake is a connected group of non-outlet cells lying below one shared filled level. Touching
// groups with different levels become separate lakes.
std::vector<Lake> find_lakes(std::span<const std::int32_t> heights, const FloodResult& flood,
                             std::span<const std::uint8_t> outlets, std::uint32_t n) {
    const std::size_t count = cell_count(n);
    QUARN_EXPECT(heights.size() == count && outlets.size() == count, "lake search lists hold n × n cells");
    QUARN_EXPECT(flood.filled.size() == count && flood.order.size() == count, "lake search flood holds n × n cells");

    std::vector<std::uint32_t> rank(count);
    for (std::uint32_t i = 0; i < count; ++i)
        rank[flood.order[i]] = i;
    std::vector<std::uint8_t> taken(count, 0);
    const auto flooded = [&](std::uint32_t c) { return heights[c] < flood.filled[c] && outlets[c] == 0; };

    std::vector<Lake> lakes;
    for (const std::uint32_t start : flood.order) {
        if (taken[start] || !flooded(start))
            continue;
        Lake lake;
        lake.level = flood.filled[start];
        taken[start] = 1;
        lake.cells.push_back(start);
        // The cell list doubles as the search queue and grows during the loop, hence the index and
        // the size read again at each step.
        for (std::size_t k = 0; k < lake.cells.size(); ++k) {
            for_each_neighbour(lake.cells[k], n, [&](std::uint32_t m) {
                if (taken[m] || !flooded(m) || flood.filled[m] != lake.level)
                    return;
                taken[m] = 1;
                lake.cells.push_back(m);
            });
        }
        // The cell flooded first was entered from outside the lake, since its receiver was popped
        // even earlier; that receiver is where the water leaves.
        std::uint32_t first = lake.cells.front();
        std::int64_t depth = 0;
        for (const std::uint32_t c : lake.cells) {
            if (rank[c] < rank[first])
                first = c;
            depth = std::max(depth, std::int64_t{lake.level} - heights[c]);
        }
        lake.spill = static_cast<std::uint32_t>(flood.receivers[first]);
        // The difference of two i32 values can exceed i32, so the depth is taken in 64 bits and
        // capped.
        lake.depth = static_cast<std::int32_t>(std::min<std::int64_t>(depth, std::numeric_limits<std::int32_t>::max()));
        std::ranges::sort(lake.cells);
        lakes.push_back(std::move(lake));
    }
    return lakes;
}

// Drains lakes larger than size_limit by cutting a channel from the spill. Each pass floods again
// because a cut changes levels and receivers; within a pass all lakes use the routing found at its
// start. Lakes that spill straight into an outlet are left as they are.
void breach_depressions(std::span<std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
                        std::uint32_t size_limit, std::uint32_t pass_limit) {
    for (std::uint32_t pass = 0; pass < pass_limit; ++pass) {
        const FloodResult flood = priority_flood(heights, n, outlets);
        const std::vector<Lake> lakes = find_lakes(heights, flood, outlets, n);
        bool changed = false;
        for (const Lake& lake : lakes) {
            if (lake.cells.size() <= size_limit || outlets[lake.spill] != 0)
                continue;
            // The target is the lake's deepest ground: level 100 and depth 30 give 70, so a cut at
            // that height can empty it.
            const std::int32_t target = static_cast<std::int32_t>(
                std::max<std::int64_t>(std::int64_t{lake.level} - std::max(lake.depth, 1),
                                       std::numeric_limits<std::int32_t>::min()));
            if (target < heights[lake.spill]) {
                heights[lake.spill] = target;
                changed = true;
            }
            // Carve down along the receivers toward the sea, at most n − 1 cells past the spill.
            std::uint32_t cell = lake.spill;
            for (std::uint32_t step = 0; step + 1 < n; ++step) {
                const auto next = static_cast<std::uint32_t>(flood.receivers[cell]);
                // The cut ends at an outlet, whose height must not change, or at ground already
                // low enough to take the water.
                if (next == cell || outlets[next] != 0 || heights[next] <= target)
                    break;
                heights[next] = target;
                changed = true;
                cell = next;
            }
        }
        // Unchanged heights would give the same flood again, so further passes could do nothing.
        if (!changed)
            break;
    }
}

// Settles lakes first, because river flags depend on which lakes are kept, and then finds rivers,
// catchments, water surface and waterfalls in that order. The filled heights returned differ from
// the flood's: kept lakes retain their beds and only rejected ones are raised.
Drainage route_drainage(std::span<const std::int32_t> heights, std::uint32_t n, std::span<const std::uint8_t> outlets,
                        const DrainageParams& p) {
    const std::size_t count = cell_count(n);
    FloodResult flood = priority_flood(heights, n, outlets);
    std::vector<std::uint32_t> acc = flow_accumulation(flood);
    const std::vector<std::int32_t>& recv = flood.receivers;

    Drainage d;
    d.filled.assign(heights.begin(), heights.end());
    d.lake_ids.assign(count, -1);
    for (Lake& lake : find_lakes(heights, flood, outlets, n)) {
        const std::size_t size = lake.cells.size();
        const bool kept = size >= p.lake_min_cells && size <= p.lake_max_cells &&
                          std::int64_t{lake.depth} >= std::int64_t{p.lake_min_depth};
        // A rejected lake becomes flat ground at its spill level and keeps id -1, so a river may
        // cross it.
        if (!kept) {
            for (const std::uint32_t c : lake.cells)
                d.filled[c] = lake.level;
            continue;
        }
        const auto id = static_cast<std::int32_t>(d.lakes.size());
        for (const std::uint32_t c : lake.cells)
            d.lake_ids[c] = id;
        d.lakes.push_back(std::move(lake));
    }

    // A land cell off the lakes with enough upstream area.
    const auto carries = [&](std::uint32_t c) {
        return acc[c] >= p.river_area && d.lake_ids[c] == -1 && outlets[c] == 0;
    };
    // Marks cells that receive water from a carrying cell; a carrying cell without the mark is the
    // head of a course.
    std::vector<std::uint8_t> fed(count, 0);
    for (std::uint32_t i = 0; i < count; ++i)
        if (!own_receiver(recv, i) && carries(i))
            fed[static_cast<std::size_t>(recv[i])] = 1;

    d.rivers.assign(count, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (carries(i) && !fed[i] && std::int64_t{heights[i]} >= std::int64_t{p.river_min_head}) {
            d.rivers[i] = 1;
            d.river_sources.push_back(i);
        }
    }
    // Backwards through the order, a flag set at a source or a kept lake reaches the whole course
    // below it in one walk.
    for (auto it = flood.order.rbegin(); it != flood.order.rend(); ++it) {
        const std::uint32_t c = *it;
        if (!own_receiver(recv, c) && (d.rivers[c] != 0 || d.lake_ids[c] >= 0))
            d.rivers[static_cast<std::size_t>(recv[c])] = 1;
    }
    // Courses run through lakes and small streams; only cells that carry a river keep the flag.
    for (std::uint32_t i = 0; i < count; ++i)
        if (!carries(i))
            d.rivers[i] = 0;

    std::vector<std::int32_t> main_tributary(count, -1);
    for (std::uint32_t k = 0; k < count; ++k) {
        if (own_receiver(recv, k))
            continue;
        const auto r = static_cast<std::size_t>(recv[k]);
        if (d.rivers[k] == 0 || d.rivers[r] == 0)
            continue;
        // The strict comparison leaves the lowest index as main tributary when two carry equal
        // areas.
        if (main_tributary[r] == -1 || acc[static_cast<std::size_t>(main_tributary[r])] < acc[k])
            main_tributary[r] = static_cast<std::int32_t>(k);
    }

    // Cells off the rivers hand their count down until a river cell takes it and passes nothing
    // on, so no cell is counted twice. A river cell joined by counts of 1 and 3 adds 5 to its
    // stem, which is named after the topmost cell along the main tributaries.
    std::vector<std::uint64_t> passed(count, 1);
    std::vector<std::uint32_t> stem(count, 0);
    std::map<std::uint32_t, std::uint64_t> catchments;
    for (auto it = flood.order.rbegin(); it != flood.order.rend(); ++it) {
        const std::uint32_t c = *it;
        if (d.rivers[c] != 0) {
            stem[c] = main_tributary[c] >= 0 ? stem[static_cast<std::size_t>(main_tributary[c])] : c;
            catchments[stem[c]] += passed[c];
        } else if (!own_receiver(recv, c)) {
            passed[static_cast<std::size_t>(recv[c])] += passed[c];
        }
    }
    d.catchments.assign(catchments.begin(), catchments.end());

    // Water stands at least as high as at its receiver, so a kept lake's bed at 70 behind a spill
    // at 100 gets surface 100. Forward order makes the receiver's value final first.
    d.surface = d.filled;
    for (const std::uint32_t c : flood.order)
        if (!own_receiver(recv, c))
            d.surface[c] = std::max(d.filled[c], d.surface[static_cast<std::size_t>(recv[c])]);

    for (std::uint32_t k = 0; k < count; ++k) {
        if (own_receiver(recv, k) || d.rivers[k] == 0)
            continue;
        const std::int64_t drop = std::int64_t{d.filled[k]} - d.filled[static_cast<std::size_t>(recv[k])];
        if (drop >= std::int64_t{p.fall_min_drop})
            d.waterfalls.push_back(k);
    }

    // recv refers to flood.receivers, so this move has to follow its last use.
    d.receivers = std::move(flood.receivers);
    d.order = std::move(flood.order);
    d.accumulation = std::move(acc);
    d.outlets.assign(outlets.begin(), outlets.end());
    d.side = n;
    return d;
}

} // namespace quarn_worldgen::hydrology
