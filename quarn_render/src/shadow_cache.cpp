/*
 * Decides which cached shadow layers have to be drawn again, and which texels a box touches. The
 * needs_redraw functions compare a cascade's recorded state with the current matrix and revisions,
 * from the static to the merged to the caster layer. Terrain changes stay listed until
 * prune_terrain_changes finds that each cascade has caught up with them.
 */
#include <quarn_render/shadow_cache.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_render {

TexelRect united(const TexelRect& a, const TexelRect& b) {
    // An empty rectangle adds nothing, yet its coordinates would still stretch the min and max
    // below.
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

TexelRect box_texels(const Aabb& box, const Mat4& m) {
    // Texel centres sit at whole numbers of (ndc.x + 1) × side / 2 − 0.5 across and, rows running
    // down, (1 − ndc.y) × side / 2 − 0.5.
    const double half = kShadowMapSize / 2.0;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p{corner & 1 ? box.max[0] : box.min[0], corner & 2 ? box.max[1] : box.min[1],
                     corner & 4 ? box.max[2] : box.min[2]};
        const double x = static_cast<double>(m[0]) * p[0] + static_cast<double>(m[4]) * p[1] +
                         static_cast<double>(m[8]) * p[2] + m[12];
        const double y = static_cast<double>(m[1]) * p[0] + static_cast<double>(m[5]) * p[1] +
                         static_cast<double>(m[9]) * p[2] + m[13];
        const double at[2] = {(x + 1) * half - 0.5, (1 - y) * half - 0.5};
        for (int axis = 0; axis < 2; ++axis) {
            lo[axis] = std::min(lo[axis], at[axis]);
            hi[axis] = std::max(hi[axis], at[axis]);
        }
    }
    // Unless the last row is 0, 0, 0, 1 the x and y above would need a division by w, and infinite
    // bounds name no texels; the whole map is the answer to both.
    if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1 || !std::isfinite(lo[0]) || !std::isfinite(lo[1]) ||
        !std::isfinite(hi[0]) || !std::isfinite(hi[1]))
        return TexelRect::whole();
    std::uint32_t from[2], to[2];
    for (int axis = 0; axis < 2; ++axis) {
        // The centres ceil(lo)..floor(hi), and one more on each side.
        const double first = std::clamp(std::ceil(lo[axis]) - 1, 0.0, static_cast<double>(kShadowMapSize));
        // An exclusive end: lo 10.3 and hi 12.6 hold the centres 11 and 12, widened to 10..13, so
        // first is 10 and last 14. A box wholly off one side clamps to equal ends.
        const double last = std::clamp(std::floor(hi[axis]) + 2, 0.0, static_cast<double>(kShadowMapSize));
        from[axis] = static_cast<std::uint32_t>(first);
        to[axis] = static_cast<std::uint32_t>(last);
    }
    return {from[0], from[1], to[0], to[1]};
}

bool matrices_differ(const Mat4& a, const Mat4& b) {
    // Written as !(a == b) so that a NaN counts as a difference; 0 and −0 are equal.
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
    // Revisions 5, 7 and 6 give 5: changes up to 5 can go, while 6 still concerns the first
    // cascade. An empty slot gives 0, which keeps every change above 0.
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
