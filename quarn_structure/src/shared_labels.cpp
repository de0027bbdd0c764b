/*
 * Shares brick labellings between users through a map from volume and brick to a revision and a
 * label handle, with access guarded by one mutex. A key holds a single revision, so inserting
 * another one replaces it, and a lookup has to name the stored revision to hit.
 */
#include <quarn_structure/shared_labels.hpp>

#include <limits>

namespace quarn_structure {

std::shared_ptr<SharedLabels> SharedLabels::create() {
    return std::shared_ptr<SharedLabels>(new SharedLabels());
}

// No brick of the volume can have smaller coordinates, which makes this a lower bound for the
// volume's keys.
SharedLabels::Key SharedLabels::lowest_key(VolumeId volume) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    return {volume, BrickCoord{kMin, kMin, kMin}};
}

SharedBrickLabels SharedLabels::get(VolumeId volume, BrickCoord coord, Revision revision) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(Key{volume, coord});
    if (it == m_entries.end() || it->second.revision != revision)
        return nullptr;
    return it->second.labels;
}

SharedBrickLabels SharedLabels::insert(VolumeId volume, BrickCoord coord, Revision revision, BrickLabels labels) {
    return insert(volume, coord, revision, std::make_shared<const BrickLabels>(std::move(labels)));
}

// Callers should go on with the returned handle: for all-air and all-solid bricks it can differ
// from the one passed in, which must not be null.
SharedBrickLabels SharedLabels::insert(VolumeId volume, BrickCoord coord, Revision revision,
                                       SharedBrickLabels labels) {
    std::lock_guard lock(m_mutex);
    // Every all-air and every all-solid labelling is the same, so one handle serves the world.
    if (labels->kind() == BrickLabels::Kind::NoSolid) {
        if (!m_empty)
            m_empty = labels;
        labels = m_empty;
    } else if (labels->kind() == BrickLabels::Kind::AllSolid) {
        if (!m_full)
            m_full = labels;
        labels = m_full;
    }
    m_entries.insert_or_assign(Key{volume, coord}, Entry{revision, labels});
    return labels;
}

void SharedLabels::retain_resident(VolumeId volume, const RevisionMap& resident) {
    retain_if(volume, [&](const BrickCoord& coord) { return resident.contains(coord); });
}

// The map is copied under the lock, so the caller can walk it while others insert; the label
// handles are shared.
std::map<SharedLabels::Key, SharedLabels::Entry> SharedLabels::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

} // namespace quarn_structure
