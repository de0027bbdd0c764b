/*
 * Checks the part hierarchy, voxel runs and animation clips of an asset and stops at the first
 * broken rule, returning its fixed text. Runs and clips look up part IDs in a sorted copy, and
 * they test order by comparing an element with the one before it. The order of the checks is part
 * of the behaviour, because it decides which text a doubly broken asset gets. RunChecker alone
 * keeps state between calls, so its blocks must arrive in list order.
 */
#include <quarn_asset/validate.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixed_point.hpp"
#include "run_checker.hpp"
#include "text_order.hpp"
#include "try.hpp"

namespace quarn_asset {

namespace {

// The limit is in bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
bool valid_name(const std::string& name) { return !name.empty() && name.size() <= 255; }

bool sound_rest(const Transform& t) {
    // Zero translations are fine, but scale must be strictly positive, so mirrored and flattened
    // parts are refused.
    for (float c : t.translation)
        if (!std::isfinite(c)) return false;
    for (float c : t.scale)
        if (!std::isfinite(c) || !(c > 0.0f)) return false;
    float sum = 0.0f;
    for (float c : t.rotation) {
        if (!std::isfinite(c)) return false;
        sum += c * c;
    }
    // Finite components can still overflow when squared: 1e20 squared exceeds float range, so the
    // length becomes infinite and is refused here.
    const float len = std::sqrt(sum);
    return std::isfinite(len) && std::fabs(len - 1.0f) <= 0.002f;
}

// Sorted part ids for lookups; the hierarchy is small, runs and tracks are many.
std::vector<std::uint32_t> sorted_ids(std::span<const Part> parts) {
    std::vector<std::uint32_t> ids;
    ids.reserve(parts.size());
    for (const auto& p : parts) ids.push_back(p.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The list must be sorted ascending, as sorted_ids leaves it, or the binary search may miss an ID
// that is present.
bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

} // namespace

std::expected<void, AssetError> validate_part_hierarchy(std::span<const Part> parts) {
    // This cap also bounds the quadratic order check at the end to about half a million steps.
    if (parts.size() > 1024) QA_FAIL("part count exceeds 1,024");
    if (parts.empty() || parts[0].id != 1 || parts[0].parent_id != 0)
        QA_FAIL("part hierarchy must begin with root part 1");

    std::set<std::uint32_t> seen;
    // The parent is part of the key, so one name may recur under different parents.
    std::set<std::pair<std::uint32_t, std::string>> sibling_names;
    // Index of each part's parent; parents precede children once the loop below has passed.
    std::vector<std::size_t> parent_index(parts.size(), 0);
    std::vector<std::pair<std::uint32_t, std::size_t>> index_of; // id -> index, sorted as built
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (part.id == 0 || !seen.insert(part.id).second) QA_FAIL("part IDs must be nonzero and unique");
        if (!valid_name(part.name)) QA_FAIL("name must contain 1..=255 UTF-8 bytes");
        if (!sibling_names.emplace(part.parent_id, part.name).second) QA_FAIL("part sibling names must be unique");
        if (!sound_rest(part.rest)) QA_FAIL("part rest transform is invalid");
        if (i > 0) {
            // Index 0 is the smallest second member, so the search lands on the entry for this ID
            // if there is one. The part itself is inserted only afterwards, so a part naming
            // itself as parent is not found and is refused.
            auto it = std::lower_bound(index_of.begin(), index_of.end(), std::pair{part.parent_id, std::size_t{0}});
            if (part.parent_id == 0 || it == index_of.end() || it->first != part.parent_id)
                QA_FAIL("part parent must precede child");
            parent_index[i] = it->second;
        }
        index_of.insert(std::lower_bound(index_of.begin(), index_of.end(), std::pair{part.id, std::size_t{0}}),
                        {part.id, i});
    }

    // With parents before children, the placed set before index j is exactly the parts at lower
    // indices, so "parent placed" is "parent index below j".
    for (std::size_t j = 1; j < parts.size(); ++j) {
        // Finds the lowest ID among parts whose parent is already placed; that part must come
        // next. With 1, 3, 2 and both children under 1, position 1 holds 3 while 2 is ready, so
        // the list is refused. A part still waiting for its parent does not compete.
        std::uint32_t smallest = parts[j].id;
        for (std::size_t k = j + 1; k < parts.size(); ++k)
            if (parent_index[k] < j && parts[k].id < smallest) smallest = parts[k].id;
        if (smallest != parts[j].id) QA_FAIL("PART records are not canonical parent-before-child, ascending part_id");
    }
    return {};
}

namespace {

// Every rule for one run against its predecessor, in order; the slow path of the loop below.
std::expected<void, AssetError> check_run(const VoxelRun& run, const VoxelRun* previous,
                                          const std::vector<std::uint32_t>& ids, std::size_t material_count,
                                          std::size_t tint_count) {
    if (run.length_x == 0) QA_FAIL("zero-length voxel run");
    if (!contains(ids, run.part_id)) QA_FAIL("voxel run references unknown part");
    // Slots count from 1, so the material count itself is a valid slot. Tint slot 0 passes even
    // with no tints, while material slot 0 does not.
    if (run.material_slot == 0 || run.material_slot > material_count)
        QA_FAIL("voxel run references unknown material slot");
    if (run.tint_slot > tint_count) QA_FAIL("voxel run references unknown tint slot");
    // The sum is one past the last voxel, hence a limit of 2^31: start 2,147,483,647 with length 1
    // passes and length 2 fails. Widening first keeps the addition from overflowing.
    if (std::int64_t(run.start[0]) + std::int64_t(run.length_x) > 2'147'483'648LL)
        QA_FAIL("voxel run endpoint exceeds i32");
    if (!previous) return {};
    if (previous->part_id > run.part_id) QA_FAIL("voxel runs are not strictly sorted");
    // A higher part ID starts a new sequence, so coordinates are compared only within one part.
    if (previous->part_id < run.part_id) return {};
    const bool same_row = previous->start[2] == run.start[2] && previous->start[1] == run.start[1];
    const bool ascending = previous->start[2] < run.start[2] ||
                           (previous->start[2] == run.start[2] &&
                            (previous->start[1] < run.start[1] || (same_row && previous->start[0] < run.start[0])));
    if (!ascending) QA_FAIL("voxel runs are not strictly sorted");
    if (same_row) {
        // A run at 0 of length 4 ends at 3. A next run at 4 is refused if material and tint both
        // match, since the two should be one run, and accepted if either differs; one at 3 is
        // refused either way.
        const std::int64_t last_x = std::int64_t(previous->start[0]) + previous->length_x - 1;
        if (previous->material_slot == run.material_slot && previous->tint_slot == run.tint_slot &&
            last_x + 1 >= run.start[0])
            QA_FAIL("compatible voxel runs overlap or touch");
        if (last_x >= run.start[0]) QA_FAIL("voxel runs overlap");
    }
    return {};
}

} // namespace

// The IDs are copied, so the parts need not outlive the checker.
RunChecker::RunChecker(std::span<const Part> parts, std::size_t material_count, std::size_t tint_count)
    : m_ids(sorted_ids(parts)), m_material_count(material_count), m_tint_count(tint_count) {}

// Total and last run are stored only when the whole block passes; a fault leaves both as they were
// before the call.
std::expected<void, AssetError> RunChecker::check(std::span<const VoxelRun> runs) {
    if (runs.empty()) return {};
    const VoxelRun* previous = m_previous ? &*m_previous : nullptr;
    std::uint64_t total = m_total;
    for (const VoxelRun& run : runs) {
        // Fast path: a run of the previous run's part that passes every rule. Anything else (the
        // first run, a change of part, a fault) goes through the full check, which names the fault.
        bool passes = false;
        // Sharing the previous run's part replaces the ID lookup, because that run has already
        // passed it.
        if (previous && run.part_id == previous->part_id && run.length_x != 0 && run.material_slot != 0 &&
            run.material_slot <= m_material_count && run.tint_slot <= m_tint_count &&
            std::int64_t(run.start[0]) + std::int64_t(run.length_x) <= 2'147'483'648LL) {
            const auto& p = *previous;
            if (run.start[2] != p.start[2]) {
                passes = run.start[2] > p.start[2];
            } else if (run.start[1] != p.start[1]) {
                passes = run.start[1] > p.start[1];
            } else {
                const bool compatible = p.material_slot == run.material_slot && p.tint_slot == run.tint_slot;
                // After a run at 0 of length 4, the next may start at 4, or at 5 if material and
                // tint both match, which leaves the required gap.
                const std::int64_t first_free = std::int64_t(p.start[0]) + p.length_x + (compatible ? 1 : 0);
                passes = std::int64_t(run.start[0]) >= first_free;
            }
        }
        if (!passes) [[unlikely]]
            QA_CHECK(check_run(run, previous, m_ids, m_material_count, m_tint_count));
        total += run.length_x;
        if (total > 64'000'000) [[unlikely]]
            QA_FAIL("expanded voxel count exceeds 64,000,000");
        previous = &run;
    }
    m_total = total;
    // Keeps a copy, since the local pointer refers to the caller's block, which may be reused
    // before the next call.
    m_previous = runs.back();
    return {};
}

std::expected<void, AssetError> validate_voxel_runs(std::span<const VoxelRun> runs, std::span<const Part> parts,
                                                    std::size_t material_count, std::size_t tint_count) {
    return RunChecker(parts, material_count, tint_count).check(runs);
}

std::expected<void, AssetError> validate_animation(std::span<const Clip> clips, std::span<const Part> parts) {
    if (clips.size() > 256) QA_FAIL("clip count exceeds 256");
    const auto ids = sorted_ids(parts);
    std::set<std::string> names;
    for (const Clip& clip : clips) {
        if (clip.tracks.size() > 1024) QA_FAIL("track count exceeds 1,024");
        if (!valid_name(clip.name)) QA_FAIL("name must contain 1..=255 UTF-8 bytes");
        if (!names.insert(clip.name).second) QA_FAIL("clip names are duplicated");
        const Track* previous_track = nullptr;
        for (const Track& track : clip.tracks) {
            if (track.keys.size() > 65535) QA_FAIL("key count exceeds 65,535");
            if (!contains(ids, track.part_id)) QA_FAIL("animation track references unknown part");
            // Using <= refuses repeated part IDs as well as descending ones. The pointer restarts
            // with each clip, so different clips may animate the same part.
            if (previous_track && track.part_id <= previous_track->part_id)
                QA_FAIL("animation tracks must be sorted by unique part ID");
            const Keyframe* previous_key = nullptr;
            for (const Keyframe& key : track.keys) {
                // A key exactly at the duration is allowed, but two keys of one track may not
                // share a tick.
                if (key.tick > clip.duration_ticks || (previous_key && key.tick <= previous_key->tick))
                    QA_FAIL("animation keys must be strictly ordered within clip duration");
                if (!key.translation && !key.rotation && !key.scale && !key.visibility)
                    QA_FAIL("animation key has no fields");
                if (key.interpolation == Interpolation::Spherical && !key.rotation)
                    QA_FAIL("spherical interpolation key lacks rotation");
                if (key.rotation && !key_rotation_normalized(*key.rotation))
                    QA_FAIL("animation quaternion is not normalized");
                if (key.scale && ((*key.scale)[0] == 0 || (*key.scale)[1] == 0 || (*key.scale)[2] == 0))
                    QA_FAIL("animation scale component is zero");
                previous_key = &key;
            }
            previous_track = &track;
        }
        if (clip.events.size() > 65535) QA_FAIL("event count exceeds 65,535");
        const AnimationEvent* previous_event = nullptr;
        for (const AnimationEvent& event : clip.events) {
            if (event.tick > clip.duration_ticks) QA_FAIL("event tick exceeds clip duration");
            if (!valid_name(event.name)) QA_FAIL("name must contain 1..=255 UTF-8 bytes");
            if (previous_event) {
                // Unlike keys, events may share a tick if their names ascend bytewise; an exact
                // repeat of tick and name is refused.
                const bool greater = event.tick > previous_event->tick ||
                                     (event.tick == previous_event->tick && bytewise_less(previous_event->name, event.name));
                if (!greater) QA_FAIL("events must be sorted by (tick,name)");
            }
            previous_event = &event;
        }
    }
    return {};
}

} // namespace quarn_asset
