#pragma once
// The per-world cache of brick labellings, keyed by volume and brick and valid for one brick
// revision, and the warm labelling of a whole volume on worker threads.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_structure/brick_labels.hpp>

namespace quarn_structure {

using quarn_core::VolumeId;
using quarn_voxel::BrickCoord;
using quarn_voxel::Revision;

/// Brick revisions in (z, y, x) order.
using RevisionMap = std::map<BrickCoord, Revision, quarn_voxel::CanonicalLess>;

class SharedLabels {
public:
    struct Entry {
        Revision revision;
        SharedBrickLabels labels;
    };
    /// Ordered by volume id, then brick x, y, z.
    using Key = std::pair<VolumeId, BrickCoord>;

    /// An empty cache, both singletons unset.
    static std::shared_ptr<SharedLabels> create();

    /// The cached labelling when one is stored for the brick at exactly this revision.
    SharedBrickLabels get(VolumeId volume, BrickCoord coord, Revision revision) const;
    /// Stores the labelling for the brick, replacing any entry; returns the stored handle, which
    /// for an all-air or all-solid labelling is the cache's one shared labelling of that shape.
    SharedBrickLabels insert(VolumeId volume, BrickCoord coord, Revision revision, SharedBrickLabels labels);
    SharedBrickLabels insert(VolumeId volume, BrickCoord coord, Revision revision, BrickLabels labels);
    /// Removes the volume's entries whose brick is not in `resident`.
    void retain_resident(VolumeId volume, const RevisionMap& resident);
    /// Removes the volume's entries for which `keep(coord)` is false; holds the lock throughout.
    template <typename Keep>
    void retain_if(VolumeId volume, Keep&& keep) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.lower_bound(lowest_key(volume));
        while (it != m_entries.end() && it->first.first == volume) {
            if (keep(it->first.second))
                ++it;
            else
                it = m_entries.erase(it);
        }
    }

    /// A copy of the entries, for inspection.
    std::map<Key, Entry> entries() const;

private:
    SharedLabels() = default;
    static Key lowest_key(VolumeId volume);

    mutable std::mutex m_mutex;
    std::map<Key, Entry> m_entries;
    SharedBrickLabels m_empty;
    SharedBrickLabels m_full;
};

/// The number of warm-up workers for `bricks` loaded bricks: 1 when `requested` is 0, otherwise
/// min(requested, max(ceil(bricks / 64), 1), 16).
std::uint64_t warm_worker_count(std::uint64_t bricks, std::uint64_t requested);

/// Labels every loaded brick of the volume not cached at its current revision, warms each brick's
/// content hash and solid-cell count, and drops the volume's cached entries for bricks that are no
/// longer loaded. The volume must not change during the call. A single worker is the calling
/// thread itself. An exception on a worker is rethrown here after every worker has stopped.
void warm_label_volume(SharedLabels& shared, const quarn_voxel::Volume& volume, std::uint64_t requested_workers);

} // namespace quarn_structure
