// The climate history: the rate of each tick, its segments and envelopes, the replay that brings
// cohorts forward, and the prune of ticks that nothing needs any more.

#include <quarn_sim/snow/snow.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

#include "snow_walk.hpp"

namespace quarn_sim {

namespace {

constexpr i128 clamp_depth(i128 depth) {
    return std::clamp<i128>(depth, 0, kSnowDepthMax);
}

constexpr std::uint64_t saturating_next(std::uint64_t tick) {
    return tick == UINT64_MAX ? tick : tick + 1;
}

// [numerator / denominator] for positive operands, halves rounded up.
constexpr std::int64_t nearest_quotient(std::int64_t numerator, std::int64_t denominator) {
    return (2 * numerator + denominator) / (2 * denominator);
}

} // namespace

std::string_view SnowTickError::message() const {
    return "snow climate history reached its explicit 4096 segment bound";
}

std::int64_t snow_rate(quarn_protocol::WeatherKind kind, std::uint16_t level, std::int16_t temperature) {
    const bool snowing = kind == quarn_protocol::WeatherKind::Snow || kind == quarn_protocol::WeatherKind::Blizzard;
    if (snowing && temperature <= 0)
        return nearest_quotient(std::int64_t{level} << 33, 3'932'100'000);
    const std::int64_t t = std::clamp<std::int64_t>(temperature, 0, 2000);
    if (t == 0)
        return 0;
    return -nearest_quotient(t << 32, 120'000'000);
}

std::uint64_t SnowClimateHistory::fresh_depth() const {
    return static_cast<std::uint64_t>(std::clamp(total, lower, upper));
}

std::uint64_t SnowClimateHistory::replay(std::uint64_t depth, std::uint64_t known_tick) const {
    if (known_tick >= last_tick)
        return depth;
    std::uint64_t t = known_tick + 1;
    // Segments are contiguous and ordered, so the first one that matters is found by halving.
    auto it = std::partition_point(segments.begin(), segments.end(),
                                   [t](const ClimateSegment& s) { return s.end < t; });
    i128 value = depth;
    for (; it != segments.end() && t <= last_tick; ++it) {
        const std::uint64_t from = std::max(t, it->start);
        const std::uint64_t ticks = it->end - from + 1;
        value = clamp_depth(value + static_cast<i128>(ticks) * it->rate);
        if (it->end == UINT64_MAX)
            break;
        t = it->end + 1;
    }
    return static_cast<std::uint64_t>(value);
}

std::expected<void, SnowTickError> SnowState::tick(const quarn_protocol::WeatherState& weather,
                                                   std::uint64_t now) {
    return tick_rate(snow_rate(weather), now);
}

std::expected<void, SnowTickError> SnowState::tick_rate(std::int64_t rate, std::uint64_t now) {
    SnowClimateHistory& h = m_history;
    const std::uint64_t from = saturating_next(h.last_tick);
    if (now < from)
        return {};
    const bool extend = !h.segments.empty() && h.segments.back().rate == rate && h.segments.back().end == h.last_tick;
    if (!extend && h.segments.size() >= kSnowMaxSegments) {
        // Cohorts advanced after the last prune (a world's tile and footprint passes run after
        // its snow tick) may have freed segments, and a tick that brings a new rate never reaches
        // the prune below: without this one a world could stay at the bound for good.
        prune();
        if (h.segments.size() >= kSnowMaxSegments)
            release_oldest_segment();
        if (h.segments.size() >= kSnowMaxSegments)
            return std::unexpected(SnowTickError{});
    }

    const std::uint64_t ticks = now - from + 1;
    const i128 amount = static_cast<i128>(rate) * static_cast<i128>(ticks);
    h.total += amount;
    h.lower = clamp_depth(h.lower + amount);
    h.upper = clamp_depth(h.upper + amount);
    if (extend)
        h.segments.back().end = now;
    else
        h.segments.push_back({from, now, rate});
    h.last_tick = now;
    if (rate != 0)
        m_dirty = true;

    advance_slice();
    prune();
    footprint_upkeep(rate, ticks, now);
    return {};
}

void SnowState::advance_slice() {
    if (m_cohorts.empty()) {
        m_advance_cursor.reset();
        return;
    }
    std::optional<SnowKey> last;
    std::size_t visited = 0;
    walk_after_cursor(m_cohorts, m_advance_cursor, [&](CohortMap::iterator it) {
        advance_cohorts(it->first);
        last = it->first;
        return ++visited < kSnowKeysPerTick;
    });
    m_advance_cursor = last;
}

void SnowState::advance_cohorts(const SnowKey& key) {
    const auto found = m_cohorts.find(key);
    if (found == m_cohorts.end())
        return;
    const std::uint64_t last_tick = m_history.last_tick;
    bool advanced = false;
    bool changed = false;
    for (SnowCohort& cohort : found->second) {
        if (cohort.known_tick >= last_tick)
            continue;
        const std::uint64_t depth = m_history.replay(cohort.depth, cohort.known_tick);
        changed |= depth != cohort.depth;
        cohort.depth = depth;
        release_reference(cohort.known_tick);
        add_reference(last_tick);
        cohort.known_tick = last_tick;
        advanced = true;
    }
    if (changed)
        m_changed.insert(key);
    if (advanced || changed)
        m_dirty = true;
}

void SnowState::prune() {
    std::uint64_t oldest = m_history.reference_counts.empty() ? m_history.last_tick
                                                              : m_history.reference_counts.begin()->first;
    if (!m_queue_first_ticks.empty())
        oldest = std::min(oldest, m_queue_first_ticks.begin()->first);
    auto& segments = m_history.segments;
    while (!segments.empty() && segments.front().end <= oldest)
        segments.pop_front();
}

void SnowState::release_oldest_segment() {
    // A failed tick advances no cohort, so whatever holds the oldest segment would hold it for
    // good and fail every later tick with a new rate. The cohorts that hold it are brought to the
    // last tick now, as the slice would bring them later: a replay ends at the same depth whenever
    // it runs. Then the queued refreshes give it up.
    const std::uint64_t end = m_history.segments.front().end;
    if (!m_history.reference_counts.empty() && m_history.reference_counts.begin()->first < end)
        for (const auto& [key, list] : m_cohorts)
            if (std::ranges::any_of(list, [end](const SnowCohort& c) { return c.known_tick < end; }))
                advance_cohorts(key);
    prune();
    if (m_history.segments.size() >= kSnowMaxSegments)
        release_queued_history();
}

void SnowState::release_queued_history() {
    // A tile whose brick stays unavailable is retried with the first tick it was queued with, for
    // as long as the brick is missing: its entry alone must not hold the history at the bound and
    // fail every tick with a new rate. When no cohort needs the oldest segment, the entries that do
    // give it up: the columns they will find new count their snow from the segment's end.
    SnowClimateHistory& h = m_history;
    if (h.segments.empty() || m_queue_first_ticks.empty())
        return;
    const std::uint64_t end = h.segments.front().end;
    const std::uint64_t cohorts_from =
        h.reference_counts.empty() ? h.last_tick : h.reference_counts.begin()->first;
    if (cohorts_from < end || m_queue_first_ticks.begin()->first >= end)
        return;
    for (auto& [tile, entry] : m_queue) {
        if (entry.first_tick == 0 || entry.first_tick >= end)
            continue;
        count_first_tick(entry.first_tick, false);
        entry.first_tick = end;
        count_first_tick(end, true);
    }
    m_dirty = true;
    prune();
}

void SnowState::add_reference(std::uint64_t tick) {
    ++m_history.reference_counts[tick];
}

void SnowState::release_reference(std::uint64_t tick) {
    const auto it = m_history.reference_counts.find(tick);
    QUARN_EXPECT(it != m_history.reference_counts.end() && it->second > 0, "snow cohort tick is referenced");
    if (--it->second == 0)
        m_history.reference_counts.erase(it);
}

} // namespace quarn_sim
