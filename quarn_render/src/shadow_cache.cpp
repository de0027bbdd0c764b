#include <quarn_render/shadow_cache.hpp>

#include <algorithm>

namespace quarn_render {

bool matrices_differ(const Mat4& a, const Mat4& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return true;
    return false;
}

bool static_layer_needs_redraw(const StaticCascadeSlot& entry, const Mat4& matrix, bool terrain_enabled,
                               std::span<const TerrainChange> changes, const Frustum& cascade) {
    if (!entry || matrices_differ(entry->matrix, matrix) || entry->terrain_enabled != terrain_enabled)
        return true;
    return std::any_of(changes.begin(), changes.end(), [&](const TerrainChange& change) {
        return change.revision > entry->revision && cascade.intersects_box(change.box.min, change.box.max);
    });
}

bool merged_layer_needs_redraw(const MergedCascadeEntry& entry, std::uint64_t foliage_revision) {
    return !entry.valid || entry.foliage_revision != foliage_revision;
}

bool caster_layer_needs_redraw(const CasterCascadeEntry& entry, const Mat4& matrix, bool merged_redrawn,
                               std::uint64_t casters_revision) {
    return !entry.valid || merged_redrawn || entry.casters_revision != casters_revision ||
           matrices_differ(entry.matrix, matrix);
}

std::uint64_t caught_up_revision(const StaticCascades& entries) {
    std::uint64_t m = UINT64_MAX;
    for (const StaticCascadeSlot& e : entries) {
        if (!e)
            return 0;
        m = std::min(m, e->revision);
    }
    return m;
}

void prune_terrain_changes(std::vector<TerrainChange>& changes, const StaticCascades& entries) {
    const std::uint64_t m = caught_up_revision(entries);
    std::erase_if(changes, [m](const TerrainChange& change) { return change.revision <= m; });
}

} // namespace quarn_render
