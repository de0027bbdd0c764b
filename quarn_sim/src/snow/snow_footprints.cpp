// Footprints: pressing marks into cohorts, the caps, and the upkeep that wears, melts and expires
// them.

#include <quarn_sim/snow/snow.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_sim {

namespace {

using quarn_core::saturating_add;

// The limit is strict, so a mark whose age equals kFootprintLifetime still stands. The sum stops
// at the top value instead of wrapping, so a mark with a very late tick does not look long past.
constexpr bool expired(const FootprintMark& mark, std::uint64_t now) {
    return saturating_add(mark.tick, kFootprintLifetime) < now;
}

// Millimetres of a position from the low corner of its cell, rounded half away from zero.
std::uint32_t offset_mm(double metres, std::int32_t cell) {
    // A cell is 250 mm wide: 1.130 m in cell 4 gives 1130 - 1000 = 130. Rounding can land on the
    // next cell, as 1.2499 m gives 250, and the clamp brings that back to 249.
    const std::int64_t mm = quarn_core::saturating_cast<std::int64_t>(std::round(1000.0 * metres));
    const std::int64_t from_corner = mm - 250 * std::int64_t{cell};
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(from_corner, 0, 249));
}

// The result points into the given list, so it holds only until that list changes. A null list
// counts as one without a match.
const SnowCohort* cohort_with(const std::vector<SnowCohort>* cohorts, const SnowCohortIdentity& identity) {
    if (cohorts == nullptr)
        return nullptr;
    for (const SnowCohort& cohort : *cohorts)
        if (cohort.identity == identity)
            return &cohort;
    return nullptr;
}

} // namespace

// This is the remainder that has not yet cost the mark a step of depth. An empty result means no
// such mark is held, while a fresh mark gives 0.
std::optional<std::uint64_t> SnowState::wear(std::uint64_t sequence) const {
    const auto it = m_wear.find(sequence);
    if (it == m_wear.end())
        return std::nullopt;
    return it->second;
}

// Takes each dropped mark out of m_wear and m_mark_order together with the list, so the three stay
// in step. A list left empty goes with its key, which makes the iterator invalid: loops must fetch
// the next one first. Setting m_dirty is left to the caller.
template <typename Drop>
bool SnowState::drop_marks(MarkMap::iterator it, Drop drop) {
    std::vector<FootprintMark>& marks = it->second;
    const auto removed = std::ranges::remove_if(marks, [&](const FootprintMark& mark) {
        if (!drop(mark))
            return false;
        m_wear.erase(mark.sequence);
        m_mark_order.erase({mark.sequence, it->first});
        return true;
    });
    if (removed.empty())
        return false;
    marks.erase(removed.begin(), removed.end());
    m_changed.insert(it->first);
    if (marks.empty())
        m_marks.erase(it);
    return true;
}

bool SnowState::press_footprint(const Footprint& step, std::int32_t cell_x, std::int32_t cell_y, std::int32_t cell_z,
                                std::uint64_t source_revision, std::uint64_t now) {
    // The shift rounds down, so cell -1 falls in tile -1 and cell 17 in tile 1.
    const SnowKey key{cell_x >> 4, cell_z >> 4, cell_y};
    // Stored depths may lag behind the climate history, and the minimum depth below must be tested
    // against the present one.
    advance_cohorts(key);
    const std::vector<SnowCohort>* cohorts = cohorts_of(key);
    if (cohorts == nullptr)
        return false;
    const unsigned column = snow_column_index(cell_x, cell_z);
    const auto cohort = std::ranges::find_if(*cohorts, [&](const SnowCohort& c) {
        return c.source_revision == source_revision && c.depth >= kFootprintMinDepth &&
               snow_mask_test(c.columns, column);
    });
    if (cohort == cohorts->end())
        return false;

    // Counting before use keeps 0 from being a mark's number, and frame_takes refuses an id of 0.
    // At the top value the counter stays put, because wrapping would make new marks sort as the
    // oldest.
    if (m_mark_counter != UINT64_MAX)
        ++m_mark_counter;
    const std::uint64_t sequence = m_mark_counter;
    // A counter that has stopped hands out the same number again, and this list must not hold it
    // twice.
    if (const auto held = m_marks.find(key);
        held != m_marks.end() &&
        std::ranges::any_of(held->second, [&](const FootprintMark& m) { return m.sequence == sequence; }))
        return false;
    // The entry is created only after the last refusal, so a refused step leaves no empty list
    // behind.
    std::vector<FootprintMark>& marks = m_marks[key];

    FootprintMark mark;
    mark.identity = cohort->identity;
    mark.sequence = sequence;
    mark.source_revision = source_revision;
    mark.tick = now;
    mark.cell_x = cell_x;
    mark.cell_y = cell_y;
    mark.cell_z = cell_z;
    // x takes the low 16 bits and z the high ones: 130 and 7 give 130 + 7 * 65536 = 458882.
    mark.offset = offset_mm(step.x, cell_x) | offset_mm(step.z, cell_z) << 16;
    mark.heading = step.heading;
    mark.foot = step.foot;
    mark.depth = 255;
    marks.push_back(mark);
    m_wear[sequence] = 0;
    m_mark_order.insert({sequence, key});
    m_oldest_mark_tick = std::min(m_oldest_mark_tick, now);
    // Ascending order puts the oldest mark in front, which is the one the cap below removes.
    std::ranges::sort(marks, {}, &FootprintMark::sequence);
    if (marks.size() > kFootprintMarksPerKey) {
        m_wear.erase(marks.front().sequence);
        m_mark_order.erase({marks.front().sequence, key});
        marks.erase(marks.begin());
    }
    m_changed.insert(key);

    while (m_mark_order.size() > kFootprintMarksTotal) {
        // The pair is copied because drop_marks erases this very element from the set.
        const auto [oldest, oldest_key] = *m_mark_order.begin();
        const auto it = m_marks.find(oldest_key);
        QUARN_EXPECT(it != m_marks.end(), "indexed footprint mark exists");
        drop_marks(it, [oldest](const FootprintMark& m) { return m.sequence == oldest; });
    }
    m_dirty = true;
    return true;
}

// Runs after the tick has been added to the history. Expiry goes by age alone, while wear grows
// with the size of the rate, so snowfall and melting both fade a mark.
void SnowState::footprint_upkeep(std::int64_t rate, std::uint64_t ticks, std::uint64_t now) {
    if (m_marks.empty())
        return;
    const std::size_t before = m_mark_order.size();
    // A mark expires only once the oldest tick pressed is past its lifetime.
    if (saturating_add(m_oldest_mark_tick, kFootprintLifetime) < now) {
        std::uint64_t oldest = UINT64_MAX;
        for (auto it = m_marks.begin(); it != m_marks.end();) {
            const auto next = std::next(it);
            drop_marks(it, [now](const FootprintMark& m) { return expired(m, now); });
            it = next;
        }
        for (const auto& [key, marks] : m_marks)
            for (const FootprintMark& m : marks)
                oldest = std::min(oldest, m.tick);
        // With no marks left this is UINT64_MAX, and the next press lowers it again through its
        // min.
        m_oldest_mark_tick = oldest;
    }
    if (rate != 0) {
        // Negating the lowest int64 would overflow, so one is added before and after: -5 gives 4 +
        // 1 = 5.
        const std::uint64_t magnitude = rate < 0 ? static_cast<std::uint64_t>(-(rate + 1)) + 1 : static_cast<std::uint64_t>(rate);
        const std::uint64_t amount =
            ticks != 0 && magnitude > UINT64_MAX / ticks ? UINT64_MAX : magnitude * ticks;
        for (auto it = m_marks.begin(); it != m_marks.end();) {
            const auto next = std::next(it);
            bool worn = false;
            for (FootprintMark& mark : it->second) {
                std::uint64_t& wear = m_wear[mark.sequence];
                wear = saturating_add(wear, amount);
                // Whole steps come off the depth and the rest is kept: two and a half steps of
                // wear take 255 to 253 and leave half a step. The bound by depth stops the
                // subtraction at 0.
                const std::uint64_t steps = std::min<std::uint64_t>(mark.depth, wear / kFootprintStep);
                if (steps > 0) {
                    mark.depth = static_cast<std::uint8_t>(mark.depth - steps);
                    wear %= kFootprintStep;
                    worn = true;
                }
            }
            if (worn) {
                m_changed.insert(it->first);
                m_dirty = true;
            }
            const std::vector<SnowCohort>* cohorts = cohorts_of(it->first);
            const bool melting = rate < 0;
            // A worn-out mark goes at any rate. Only while melting does a mark also go when its
            // cohort is missing or holds less than one step of snow.
            drop_marks(it, [&](const FootprintMark& m) {
                if (m.depth == 0)
                    return true;
                if (!melting)
                    return false;
                const SnowCohort* cohort = cohort_with(cohorts, m.identity);
                return cohort == nullptr || cohort->depth <= kFootprintStep - 1;
            });
            it = next;
        }
    }
    if (m_mark_order.size() != before)
        m_dirty = true;
}

// A mark stays only while its cohort exists with the same source revision and still covers the
// mark's column.
void SnowState::filter_marks(const SnowKey& key, std::uint64_t now) {
    const auto it = m_marks.find(key);
    if (it == m_marks.end())
        return;
    const std::vector<SnowCohort>* cohorts = cohorts_of(key);
    const bool dropped = drop_marks(it, [&](const FootprintMark& m) {
        if (expired(m, now))
            return true;
        const SnowCohort* cohort = cohort_with(cohorts, m.identity);
        return cohort == nullptr || cohort->source_revision != m.source_revision ||
               !snow_mask_test(cohort->columns, snow_column_index(m.cell_x, m.cell_z));
    });
    if (dropped)
        m_dirty = true;
}

} // namespace quarn_sim
