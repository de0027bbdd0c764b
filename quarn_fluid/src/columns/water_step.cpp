/*
 * Advances the model by one time step and decides which regions run in the next. A step unparks
 * tiles beside awake regions, places loose water and sets tiers, then rebuilds the work lists if
 * needed and runs substeps over them. A scan of the resulting flows feeds the rules that put
 * regions to sleep, wake them or let them go idle. Catch-up comes last, since it narrows the work
 * lists to one region at a time. Whatever changes the set of running regions has to raise
 * lists_dirty, or the next substeps would use stale lists.
 */
#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <quarn_core/expect.hpp>
#include <quarn_fluid/columns/water_lod.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

using detail::checked;
using detail::segment_entries;

namespace {

// Active links per chunk of the activity scan: large, so the per-region list of each chunk stays
// cheap beside the links it covers.
constexpr std::size_t kScanChunk = 16384;
// A skipped region misses at most this much water time.
constexpr float kMaxSkippedTime = 1800.0f;
// Catch-up: regions per step, water time per region, and the least missed time worth catching up.
constexpr std::size_t kCatchUpRegions = 4;
constexpr float kCatchUpTime = 4.0f;
constexpr float kCatchUpMinimum = 0.2f;

// Serves both as the result of one chunk and as the merged result. region_max is indexed by region
// and takes absolute flows; speed is the largest flow per wet depth.
struct ActivityScan {
    std::vector<float> region_max;
    std::set<std::uint32_t> wake;
    float speed = 0.0f;
};

// Idle regions wake on flow or on a level difference within them, asleep ones on pending volume or
// a departure from their recorded border flows, so the two states must be told apart.
bool idle(const WaterRegion& r) { return !r.awake && !r.asleep; }

// An empty snapshot is the sign by which sample_and_sleep opens a new window; it sets sampled_time
// back at that point, so that is not done here.
void reset_window(WaterRegion& r) {
    r.volume_snapshot.clear();
    r.flow_sums.clear();
    r.flow_square_sums.clear();
    r.sample_count = 0;
}

std::vector<double> region_volumes(const WaterColumns& model, const WaterRegion& r) {
    QUARN_EXPECT(r.segment_start <= r.segment_end && r.segment_end <= lists(model).volumes.size(), "region segments in range");
    return {lists(model).volumes.begin() + r.segment_start, lists(model).volumes.begin() + r.segment_end};
}

// The idle-region wake test of one side of a link.
bool wakes_idle_side(const WaterColumns& model, std::uint32_t segment, std::uint32_t region, float flow) {
    const WaterRegion& r = checked(lists(model).regions, region);
    return idle(r) && (flow > lists(model).config.flow_threshold || model.drives_internal_flow(segment, region));
}

ActivityScan activity_scan(const WaterColumns& model) {
    const std::size_t region_count = lists(model).regions.size();
    // Per region: 1 idle, 2 asleep; read once per link side, so kept in a byte each.
    std::vector<std::uint8_t> kind(region_count, 0);
    for (std::size_t r = 0; r < region_count; ++r)
        kind[r] = idle(lists(model).regions[r]) ? 1 : (lists(model).regions[r].asleep ? 2 : 0);
    const float threshold = lists(model).config.flow_threshold;
    const float min_wet = lists(model).config.min_wet_depth;
    auto pieces = quarn_jobs::current_executor().map_chunks(
        lists(model).work.active_links.size(), kScanChunk, [&](std::size_t b, std::size_t e) {
            ActivityScan part;
            part.region_max.assign(region_count, 0.0f);
            const detail::CheckedView links(lists(model).links);
            const detail::CheckedView flows(lists(model).flows);
            const detail::CheckedView levels(lists(model).surface_levels);
            const detail::CheckedView maxima(part.region_max);
            const detail::CheckedView kinds(kind);
            for (std::size_t i = b; i < e; ++i) {
                const std::uint32_t l = lists(model).work.active_links[i];
                const SegmentLink& link = links[l];
                const float signed_flow = flows[l];
                const float f = std::fabs(signed_flow);
                maxima[link.region_a] = detail::max_with(f, maxima[link.region_a]);
                maxima[link.region_b] = detail::max_with(f, maxima[link.region_b]);
                const float wet = detail::opening_wet_depth(link, levels[link.segment_a], levels[link.segment_b]);
                // Openings with less than min_wet_depth are left out of the speed, as a trickle
                // over a tiny depth would give a huge quotient.
                if (wet >= min_wet)
                    part.speed = std::max(part.speed, f / wet);
                const std::uint8_t kind_a = kinds[link.region_a], kind_b = kinds[link.region_b];
                if ((kind_a | kind_b) == 0)
                    continue;
                if (kind_a == 1 && (f > threshold || model.drives_internal_flow(link.segment_a, link.region_a)))
                    part.wake.insert(link.region_a);
                if (kind_b == 1 && (f > threshold || model.drives_internal_flow(link.segment_b, link.region_b)))
                    part.wake.insert(link.region_b);
                for (const std::uint32_t region : {link.region_a, link.region_b}) {
                    if (kinds[region] != 2)
                        continue;
                    const WaterRegion& r = lists(model).regions[region];
                    // fall_asleep sorts the records by link, which this binary search relies on.
                    // The signed flows are compared, so a reversal counts: mean 2 with tolerance
                    // 0.5 against a flow of -2 differs by 4 and wakes the region. A link without a
                    // record wakes it too.
                    const auto it = std::lower_bound(r.boundary.begin(), r.boundary.end(), l,
                                                     [](const BoundaryFlow& b, std::uint32_t key) { return b.link < key; });
                    const bool within = it != r.boundary.end() && it->link == l &&
                                        std::fabs(signed_flow - it->mean_flow) <= it->tolerance;
                    if (!within)
                        part.wake.insert(region);
                }
            }
            return part;
        });
    ActivityScan scan;
    scan.region_max.assign(region_count, 0.0f);
    for (const ActivityScan& part : pieces) {
        for (std::size_t r = 0; r < region_count; ++r)
            scan.region_max[r] = std::max(scan.region_max[r], part.region_max[r]);
        scan.wake.insert(part.wake.begin(), part.wake.end());
        scan.speed = std::max(scan.speed, part.speed);
    }
    return scan;
}

struct ActivityCounts {
    std::uint64_t put_to_sleep = 0;
    std::uint64_t woken = 0;
    std::uint64_t gone_idle = 0;
};

// Freezes a region whose flows have settled. Inner links keep their mean flow, while each border
// link gets a record of mean and tolerance that activity_scan later holds the live flow against.
void fall_asleep(WaterColumns& model, std::uint32_t region, const std::vector<float>& means) {
    WaterRegion& r = lists(model).regions[region];
    const float n = float(r.sample_count);
    const WaterColumnsConfig& c = lists(model).config;
    std::vector<BoundaryFlow> records;
    const std::size_t count = std::min(r.links.size(), means.size());
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t l = r.links[k];
        const float m = means[k];
        const SegmentLink& link = checked(lists(model).links, l);
        if (link.region_a == link.region_b) {
            checked(lists(model).flows, l) = m;
            continue;
        }
        // Variance is the mean of squares less the squared mean: flows 1 and 3 give 10 / 2 - 4 =
        // 1. Rounding can push it slightly below zero, hence the clamp before the root.
        const float deviation = std::sqrt(std::max(checked(r.flow_square_sums, k) / n - m * m, 0.0f));
        const float tolerance =
            std::fabs(m) * c.sleep_tolerance_per_mean + c.sleep_tolerance_base + deviation * c.sleep_tolerance_per_deviation;
        records.push_back({l, m, tolerance});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const BoundaryFlow& a, const BoundaryFlow& b) { return a.link < b.link; });
    r.asleep = true;
    r.awake = false;
    r.pending_volume = 0.0;
    r.sample_count = 0;
    r.volume_snapshot = region_volumes(model, r);
    r.flow_sums.clear();
    r.flow_square_sums.clear();
    r.boundary = std::move(records);
    lists(model).lists_dirty = true;
}

// Works in three passes: sampling flows, testing the regions with enough samples in parallel, and
// applying the answers one after another. settle_test only reads, and changes wait until all tests
// are done, so no region's result depends on another falling asleep first.
void sample_and_sleep(WaterColumns& model, const ActivityScan& scan, float simulated, ActivityCounts& counts) {
    const WaterColumnsConfig& c = lists(model).config;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t j = 0; j < lists(model).regions.size(); ++j) {
        WaterRegion& r = lists(model).regions[j];
        if (r.asleep)
            continue;
        // Sleep is for steady flow, so a region below flow_threshold is left to the idle rule. A
        // skipped step yields no sample and ends the window.
        if (!r.awake || r.terrain_missing || r.skipped || scan.region_max[j] < c.flow_threshold) {
            reset_window(r);
            continue;
        }
        if (r.volume_snapshot.empty()) {
            r.volume_snapshot = region_volumes(model, r);
            r.flow_sums.assign(r.links.size(), 0.0f);
            r.flow_square_sums.assign(r.links.size(), 0.0f);
            r.sample_count = 0;
            r.sampled_time = 0.0f;
        }
        r.sample_count += 1;
        r.sampled_time += simulated;
        const std::size_t n = std::min({r.links.size(), r.flow_sums.size(), r.flow_square_sums.size()});
        for (std::size_t k = 0; k < n; ++k) {
            const float f = checked(lists(model).flows, r.links[k]);
            r.flow_sums[k] += f;
            r.flow_square_sums[k] += f * f;
        }
    }
    // The caller makes sure that sleep_min_samples is above 0; otherwise regions with no samples
    // would become candidates.
    for (std::uint32_t j = 0; j < lists(model).regions.size(); ++j)
        if (lists(model).regions[j].sample_count >= c.sleep_min_samples)
            candidates.push_back(j);
    const auto answers = quarn_jobs::current_executor().map_collect(
        candidates.size(), 1, [&](std::size_t i) { return model.settle_test(candidates[i]); });
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!answers[i]) {
            reset_window(lists(model).regions[candidates[i]]);
            continue;
        }
        fall_asleep(model, candidates[i], *answers[i]);
        ++counts.put_to_sleep;
    }
}

// The order matters: sleep is settled first, then pending volume wakes sleepers, calm regions go
// idle, and the scan's wakes follow. Flows are zeroed last, when it is known which regions are
// awake.
ActivityCounts apply_activity_rules(WaterColumns& model, const ActivityScan& scan, float simulated) {
    const WaterColumnsConfig& c = lists(model).config;
    ActivityCounts counts;
    if (c.sleep_min_samples > 0)
        sample_and_sleep(model, scan, simulated, counts);
    for (std::uint32_t j = 0; j < lists(model).regions.size(); ++j)
        if (lists(model).regions[j].asleep && std::fabs(lists(model).regions[j].pending_volume) > c.wake_pending_volume &&
            model.wake_region(j))
            ++counts.woken;
    std::vector<std::uint32_t> gone_idle;
    for (std::uint32_t j = 0; j < lists(model).regions.size(); ++j) {
        WaterRegion& r = lists(model).regions[j];
        if (!r.awake || r.terrain_missing || r.skipped)
            continue;
        if (!(scan.region_max[j] < c.flow_threshold)) {
            r.calm_ticks = 0;
            continue;
        }
        reset_window(r);
        // A tier 4 region runs one step in four, so each run counts for four ticks: three runs
        // give 12, as many as twelve steps at tier 1.
        r.calm_ticks += r.tier;
        if (r.calm_ticks >= c.calm_ticks_to_idle) {
            r.awake = false;
            // Time missed while far away is given up here, so a region that has gone idle does not
            // catch it up.
            r.skipped_time = 0.0f;
            gone_idle.push_back(j);
        }
    }
    counts.gone_idle = gone_idle.size();
    for (const std::uint32_t j : scan.wake)
        if (model.wake_region(j))
            ++counts.woken;
    // No substep would update a link with no awake side, so an old flow would linger on it. Links
    // to an awake region keep theirs.
    for (const std::uint32_t j : gone_idle)
        for (const std::uint32_t l : lists(model).regions[j].links) {
            const SegmentLink& link = checked(lists(model).links, l);
            if (!checked(lists(model).regions, link.region_a).awake && !checked(lists(model).regions, link.region_b).awake)
                checked(lists(model).flows, l) = 0.0f;
        }
    if (!gone_idle.empty())
        lists(model).lists_dirty = true;
    return counts;
}

void mark_touched_tiles(WaterColumns& model) {
    for (const std::uint32_t r : lists(model).work.touched_regions)
        lists(model).changed_tiles.insert(checked(lists(model).regions, r).tile);
}

void unpark_beside_awake(WaterColumns& model) {
    std::vector<WaterTileKey> keys;
    for (const WaterRegion& r : lists(model).regions) {
        if (!r.awake || r.terrain_missing)
            continue;
        const auto wrap = [](std::int32_t v, std::int32_t d) {
            // Adding as unsigned wraps at the edge of the 32-bit range, where signed addition
            // would be undefined: 2147483647 and 1 give -2147483648.
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d));
        };
        for (const WaterTileKey key : {WaterTileKey{wrap(r.tile.x, 1), r.tile.z}, WaterTileKey{wrap(r.tile.x, -1), r.tile.z},
                                       WaterTileKey{r.tile.x, wrap(r.tile.z, 1)}, WaterTileKey{r.tile.x, wrap(r.tile.z, -1)}})
            if (lists(model).parked.contains(key))
                keys.push_back(key);
    }
    // Two awake regions can border the same parked tile, so a key may have been found twice.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    model.unpark_tiles(keys);
}

// Has to run before the work lists are rebuilt, since skipped decides whether a region is active
// there. step_count still holds the number of steps before this one.
void update_tiers(WaterColumns& model, double dt) {
    const WaterLod lod(lists(model).config, lists(model).observers);
    bool changed = false;
    for (WaterRegion& r : lists(model).regions) {
        bool skipped = false;
        if (!lod.on() || !r.awake || r.terrain_missing) {
            // Tier 1 is never skipped, so switching the tiers off or losing all observers lets
            // awake regions run at each step again.
            r.tier = 1;
        } else {
            r.tier = static_cast<std::uint8_t>(lod.tier(r.tile.x, r.tile.z));
            skipped = WaterLod::skips_step(r.tier, lists(model).step_count);
            if (skipped)
                r.skipped_time = std::min(r.skipped_time + float(dt), kMaxSkippedTime);
        }
        changed = changed || skipped != r.skipped;
        r.skipped = skipped;
    }
    if (changed)
        lists(model).lists_dirty = true;
}

// The catch-up: up to four near regions replay part of the time they missed while far.
void catch_up(WaterColumns& model, WaterStepReport& report) {
    std::vector<std::pair<float, std::uint32_t>> candidates;
    for (std::uint32_t j = 0; j < lists(model).regions.size(); ++j) {
        const WaterRegion& r = lists(model).regions[j];
        if (r.awake && !r.terrain_missing && !r.skipped && r.tier == 1 && r.skipped_time > kCatchUpMinimum)
            candidates.emplace_back(r.skipped_time, j);
    }
    // The times exceed 0.2, so they are numbers and the plain order is total.
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // The list is sorted by longest wait, then by index, so the cut drops the shortest waits; they
    // can be candidates again in later steps.
    if (candidates.size() > kCatchUpRegions)
        candidates.resize(kCatchUpRegions);
    for (const auto& [t0, j] : candidates) {
        // Makes rebuild_work_lists treat this region as the only active one. Other running regions
        // count as held, so links to them are left out and their water stays put.
        lists(model).catch_up_region = j;
        lists(model).lists_dirty = true;
        model.rebuild_work_lists();
        model.prepare_substeps();
        const float t = std::min(t0, kCatchUpTime);
        float remaining = t;
        for (std::uint32_t k = 0; remaining > 1e-9f && k < lists(model).config.catch_up_substeps; ++k)
            remaining -= model.substep(remaining);
        WaterRegion& r = lists(model).regions[j];
        // Only time that was really simulated is taken off: with 10 missed, a share of 4 and 1
        // remaining, 10 - 3 = 7 stays for later steps.
        r.skipped_time = std::max(r.skipped_time - (t - remaining), 0.0f);
        mark_touched_tiles(model);
        std::set<std::uint32_t> wake;
        for (const std::uint32_t l : lists(model).work.active_links) {
            const SegmentLink& link = checked(lists(model).links, l);
            const float f = std::fabs(checked(lists(model).flows, l));
            if (wakes_idle_side(model, link.segment_a, link.region_a, f))
                wake.insert(link.region_a);
            if (wakes_idle_side(model, link.segment_b, link.region_b, f))
                wake.insert(link.region_b);
        }
        for (const std::uint32_t w : wake)
            if (model.wake_region(w))
                ++report.regions_woken;
        ++report.catch_up_regions;
    }
    // Lifts the restriction. The lists may still cover one region alone, so they have to be
    // rebuilt before the next step uses them.
    lists(model).catch_up_region.reset();
    lists(model).lists_dirty = true;
}

} // namespace

// Tells whether the levels would drive water between segment s and a neighbour within region r,
// even if the links carry no flow yet.
bool WaterColumns::drives_internal_flow(std::uint32_t s, std::uint32_t r) const {
    const float level = surface_level(s);
    for (const std::uint32_t entry : segment_entries(*this, s)) {
        // An entry packs link index and side: 13 is link 6 with the low bit set, so s is its
        // segment_a and the neighbour is segment_b.
        const std::uint32_t l = entry >> 1;
        const SegmentLink& link = checked(links, l);
        if (link.region_a != r || link.region_b != r)
            continue;
        const std::uint32_t neighbour = (entry & 1) != 0 ? link.segment_b : link.segment_a;
        const float other = surface_level(neighbour);
        const float wet = link_wet_depth(l, level, other);
        const float bottom = float(link.bottom);
        // Levels below the opening count as its bottom, since water there cannot pass: with bottom
        // 5, levels 3 and 7 differ by 2, not 4.
        if (wet >= config.min_wet_depth && std::fabs(std::max(level, bottom) - std::max(other, bottom)) > 0.5f)
            return true;
    }
    return false;
}

// Returns the mean flow per link if the region has settled, else nothing. Volumes must have stayed
// near the snapshot, the mean flows into and out of each segment must nearly cancel, and the
// remaining drift must be small beside the throughput.
std::optional<std::vector<float>> WaterColumns::settle_test(std::uint32_t region) const {
    const WaterRegion& r = checked(regions, region);
    QUARN_EXPECT(r.segment_start <= r.segment_end && r.segment_end <= volumes.size(), "region segments in range");
    const std::size_t count = r.segment_end - r.segment_start;
    const std::size_t m = std::min(count, r.volume_snapshot.size());
    for (std::size_t i = 0; i < m; ++i) {
        const double drift = std::fabs(r.volume_snapshot[i] - volumes[r.segment_start + i]);
        // Written as a negation so that a NaN drift fails the test.
        if (!(drift <= config.sleep_volume_tolerance))
            return std::nullopt;
    }
    if (!(r.sampled_time > 0.0f))
        return std::nullopt;
    std::vector<float> means(r.flow_sums.size());
    for (std::size_t k = 0; k < means.size(); ++k)
        means[k] = r.flow_sums[k] / float(r.sample_count);
    std::vector<float> net(count, 0.0f), through(count, 0.0f);
    const auto inside = [&](std::uint32_t s) { return s >= r.segment_start && s < r.segment_end; };
    for (std::size_t k = 0; k < std::min(means.size(), r.links.size()); ++k) {
        const SegmentLink& link = checked(links, r.links[k]);
        const float v = means[k];
        if (inside(link.segment_a)) {
            // Positive flow runs from segment_a to segment_b. Each side gets half the amount as
            // throughput, as water passing through crosses two links: 2 in and 2 out give net 0
            // and throughput 2.
            net[link.segment_a - r.segment_start] -= v;
            through[link.segment_a - r.segment_start] += std::fabs(v) * 0.5f;
        }
        if (inside(link.segment_b)) {
            net[link.segment_b - r.segment_start] += v;
            through[link.segment_b - r.segment_start] += std::fabs(v) * 0.5f;
        }
    }
    const bool balanced = std::all_of(net.begin(), net.end(), [&](float v) { return std::fabs(v) <= config.settle_net_flow_tolerance; });
    bool steady = true;
    for (std::size_t i = 0; i < m && steady; ++i) {
        const float drift = std::fabs(float(r.volume_snapshot[i] - volumes[r.segment_start + i])) / r.sampled_time;
        steady = drift <= through[i] * config.settle_drift_per_throughput + config.settle_drift_base;
    }
    if (balanced && steady)
        return means;
    return std::nullopt;
}

// Builds the lists the substeps run on from the state of all regions. Sizes are counted first, so
// that segments and links can be written through plain pointers; link_slots is only an upper
// bound, as a border link can stand in two region lists or be refused.
void WaterColumns::rebuild_work_lists() {
    const std::size_t count = regions.size();
    // Per region: bit 0 active, bit 1 held, bit 2 asleep; and whether a link touched it.
    constexpr std::uint8_t kActive = 1, kHeld = 2, kAsleep = 4;
    std::vector<std::uint8_t> state(count, 0), touched(count, 0);
    std::size_t listed = 0, link_slots = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
        const WaterRegion& r = regions[j];
        const bool running = r.awake && !r.terrain_missing;
        // Held means running but not simulated now, because the region is skipped or another one
        // is catching up.
        const bool active = running && !r.skipped && (!catch_up_region || *catch_up_region == j);
        state[j] = std::uint8_t((active ? kActive : 0) | (running && !active ? kHeld : 0) | (r.asleep ? kAsleep : 0));
        if (active) {
            QUARN_EXPECT(r.segment_start <= r.segment_end && r.segment_end <= segments.size(), "region segments in range");
            listed += r.segment_end - r.segment_start;
            link_slots += r.links.size();
        }
    }
    work.clear_for_rebuild(links.size(), segments.size(), listed, link_slots);
    for (const WaterRegion& r : regions)
        if (r.asleep)
            work.freeze(r.segment_start, r.segment_end);
    std::uint32_t* next_segment = work.active_segments.data();
    for (std::uint32_t j = 0; j < count; ++j)
        if ((state[j] & kActive) != 0) {
            // The range in locals: the stores could alias the region's fields.
            const std::uint32_t first = regions[j].segment_start, end = regions[j].segment_end;
            detail::fill_sequence(next_segment, end - first, first);
            next_segment += end - first;
        }
    // Segments of active regions are listed already; border segments of other regions once.
    std::unordered_set<std::uint32_t> listed_border;
    // Several border links can end in the same segment, so the set keeps it from being listed
    // twice.
    const auto list_segment = [&](std::uint32_t s, std::uint32_t region) {
        if ((state[region] & kActive) == 0 && listed_border.insert(s).second)
            work.active_segments.push_back(s);
    };
    // Most links lie inside one region: they are told by a byte each, without reading the link.
    const std::span<const std::uint8_t> inside_list = work.links_inside(links);
    const std::size_t link_count = links.size();
    QUARN_EXPECT(inside_list.size() == link_count && work.link_active.size() == link_count, "column water index in range");
    const detail::CheckedView all_links(links);
    // A link across a region border: listed by the active region that owns it, or by the active
    // region it reaches when its owner is not active; never when either side is held. Out of line,
    // so that the walk over the inside links keeps its pointers in registers.
    const auto list_border_link = [&](std::uint32_t l, std::uint32_t j) __attribute__((noinline)) {
        const SegmentLink& link = all_links[l];
        const std::uint32_t ra = link.region_a, rb = link.region_b;
        QUARN_EXPECT(ra < count && rb < count, "link regions in range");
        // With both sides active, the link waits for the walk of region_a. A held side blocks it,
        // since flow would change water that must stand still this time.
        if ((ra != j && (state[ra] & kActive) != 0) || ((state[ra] | state[rb]) & kHeld) != 0)
            return false;
        work.link_active[l] = 1;
        touched[ra] = touched[rb] = 1;
        if ((state[ra] & kAsleep) != 0)
            work.boundary_pairs.emplace_back(link.segment_a, ra);
        if ((state[rb] & kAsleep) != 0)
            work.boundary_pairs.emplace_back(link.segment_b, rb);
        list_segment(link.segment_a, ra);
        list_segment(link.segment_b, rb);
        return true;
    };
    std::uint32_t* const listed_links = work.active_links.data();
    std::uint32_t* out = listed_links;
    for (std::uint32_t j = 0; j < count; ++j) {
        if ((state[j] & kActive) == 0)
            continue;
        // The walk keeps its pointers in locals: the byte stores to the marks could alias
        // whatever it would read them from.
        const std::uint8_t* const inside = inside_list.data();
        std::uint8_t* const marks = work.link_active.data();
        const std::vector<std::uint32_t>& region_links = regions[j].links;
        const std::uint32_t* const end = region_links.data() + region_links.size();
        for (const std::uint32_t* at = region_links.data(); at != end; ++at) {
            const std::uint32_t l = *at;
            QUARN_EXPECT(l < link_count, "column water index in range");
            if (inside[l] != 0) {
                // Inside an active region (the region's own list holds it): always simulated.
                marks[l] = 1;
                *out++ = l;
            } else if (marks[l] == 0 && list_border_link(l, j)) {
                // A link is listed once: one marked already came from its other region's list.
                *out++ = *at;
            }
        }
    }
    work.active_links.resize(static_cast<std::size_t>(out - listed_links));
    // Besides the active regions, those reached over a listed border link are touched too, so
    // mark_touched_tiles reports both sides of the border.
    for (std::uint32_t j = 0; j < count; ++j)
        if ((state[j] & kActive) != 0 || touched[j] != 0)
            work.touched_regions.push_back(j);
    // A sleeping segment with several border links is entered once per link; sorting makes the
    // duplicates adjacent.
    std::sort(work.boundary_pairs.begin(), work.boundary_pairs.end());
    work.boundary_pairs.erase(std::unique(work.boundary_pairs.begin(), work.boundary_pairs.end()), work.boundary_pairs.end());
    lists_dirty = false;
}

WaterStepReport WaterColumns::step(double dt) {
    WaterStepReport report;
    if (!parked.empty())
        unpark_beside_awake(*this);
    if (unplaced_volume > 0.0)
        place_unplaced_volume();
    update_tiers(*this, dt);
    if (lists_dirty)
        rebuild_work_lists();
    for (const WaterRegion& r : regions)
        if (r.awake && !r.terrain_missing) {
            ++report.awake_regions;
            report.skipped_regions += r.skipped ? 1 : 0;
        }
    // Counted before the early return: if all awake regions are skipped in this step, the count
    // must still go up, or the same mask would skip them again each time.
    ++step_count;
    if (work.active_segments.empty() && work.active_links.empty())
        return report;
    report.active_segment_count = work.active_segments.size();
    report.active_link_count = work.active_links.size();

    prepare_substeps();
    float remaining = float(dt);
    std::uint32_t n = 0;
    // With no time to run or no substeps allowed, the scan and the rules below still work on the
    // flows as they are.
    if (dt > 1e-9 && config.max_substeps > 0) {
        do {
            // substep returns the time it covered, which may be less than asked; what the limit
            // cuts off is reported as leftover_time.
            remaining -= substep(remaining);
            ++n;
        } while (remaining > 1e-9f && n < config.max_substeps);
    }
    report.substeps = n;
    mark_touched_tiles(*this);

    const ActivityScan scan = activity_scan(*this);
    for (const float f : scan.region_max)
        if (!std::isnan(f))
            report.max_flow = std::max(report.max_flow, f);
    // Converts with 0.25 m a cell and the column width: a scan speed of 8 at width 2 is reported
    // as 1.
    report.max_speed = scan.speed * 0.25f / float(config.column_width);
    report.leftover_time = remaining > 0.0f ? remaining : 0.0f;

    // The rules get the time really simulated, since settle_test divides drift by it.
    const ActivityCounts counts = apply_activity_rules(*this, scan, float(dt) - report.leftover_time);
    report.regions_put_to_sleep = counts.put_to_sleep;
    report.regions_woken = counts.woken;
    report.regions_gone_idle = counts.gone_idle;

    if (std::any_of(regions.begin(), regions.end(), [](const WaterRegion& r) { return r.awake && !r.expanded; }))
        expand_wet_regions();
    report.asleep_region_count = asleep_region_count();
    // Comes after all that reads the work lists, because catch_up rebuilds them for single
    // regions.
    if (config.catch_up_substeps > 0 && !observers.empty())
        catch_up(*this, report);
    return report;
}

} // namespace quarn_fluid::columns
