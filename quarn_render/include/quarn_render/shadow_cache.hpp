#pragma once
// The redraw rules of the cached shadow layers: a static layer of terrain depth per cascade, kept
// while its matrix, the terrain switch and the terrain it covers stay the same; a merged layer
// of terrain and foliage depth, kept while the foliage list stays the same; and the sampled layer,
// the merged one with the moving casters drawn over it, kept while neither it nor they change.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quarn_render/camera.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/shadow_cascades.hpp>
#include <quarn_render/terrain_inputs.hpp>

namespace quarn_render {

/// What a drawn static layer was drawn with.
struct StaticCascadeEntry {
    Mat4 matrix{};                   ///< the cascade's light view-projection
    std::uint64_t revision = 0;      ///< the terrain revision the layer is up to date with
    bool terrain_enabled = true;     ///< the terrain switch when it was drawn
};
/// None until the layer is first drawn.
using StaticCascadeSlot = std::optional<StaticCascadeEntry>;
using StaticCascades = std::array<StaticCascadeSlot, kShadowCascadeCount>;

struct MergedCascadeEntry {
    bool valid = false;
    std::uint64_t foliage_revision = 0;
};
using MergedCascades = std::array<MergedCascadeEntry, kShadowCascadeCount>;

/// What a sampled layer was drawn with.
struct CasterCascadeEntry {
    bool valid = false;
    Mat4 matrix{};
    std::uint64_t casters_revision = 0;  ///< of the bodies, world cubes and occluder cubes
};
using CasterCascades = std::array<CasterCascadeEntry, kShadowCascadeCount>;

/// A rectangle of texels of a cascade layer, [x0, x1) × [y0, y1) with rows counted from the top.
struct TexelRect {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool empty() const { return x0 >= x1 || y0 >= y1; }
    static TexelRect whole() {
        constexpr auto side = static_cast<std::uint32_t>(kShadowMapSize);
        return {0, 0, side, side};
    }
    friend bool operator==(const TexelRect&, const TexelRect&) = default;
};

/// The smallest rectangle holding both (an empty one adds nothing).
TexelRect united(const TexelRect& a, const TexelRect& b);

/// The texels whose centres geometry inside `box` can cover under an orthographic light matrix,
/// with a texel to spare on every side; the whole layer when the box or the matrix is not finite.
TexelRect box_texels(const Aabb& box, const Mat4& light_view_proj);

/// Where each layer of a cascade may hold depth other than the cleared 1.0. Copying a layer onto
/// the next needs only the union of the source's rectangle and the destination's: outside both,
/// both are 1.0 already. A layer of unknown contents counts as whole.
struct CascadeRects {
    TexelRect static_layer = TexelRect::whole();
    TexelRect merged_layer = TexelRect::whole();
    TexelRect live_layer = TexelRect::whole();
};

/// Whether the 16 floats differ, compared as floats: a NaN always differs.
bool matrices_differ(const Mat4& a, const Mat4& b);

/// Whether the static layer must be drawn again for this frame's matrix and switch: it was never
/// drawn, its matrix or switch differ, or a change newer than its revision lies in the cascade's
/// frustum (`cascade` is that frustum).
bool static_layer_needs_redraw(const StaticCascadeSlot& entry, const Mat4& matrix, bool terrain_enabled,
                               std::span<const TerrainChange> changes, const Frustum& cascade);

/// Whether the merged layer must be copied and drawn again.
bool merged_layer_needs_redraw(const MergedCascadeEntry& entry, std::uint64_t foliage_revision);

/// Whether the sampled layer must be copied from the merged one and its moving casters drawn
/// again: it was never drawn, the merged layer was just drawn again, or the matrix or the casters
/// differ from those it was drawn with. A kept layer holds the very depth a redraw would give.
bool caster_layer_needs_redraw(const CasterCascadeEntry& entry, const Mat4& matrix, bool merged_redrawn,
                               std::uint64_t casters_revision);

/// The revision every static layer has caught up with: the smallest entry revision, or 0 while
/// any layer was never drawn.
std::uint64_t caught_up_revision(const StaticCascades& entries);

/// Drops (keeping the order) the changes every static layer has caught up with.
void prune_terrain_changes(std::vector<TerrainChange>& changes, const StaticCascades& entries);

} // namespace quarn_render
