#pragma once
// Where the world gets evicted bricks back from before an edit may touch them.

#include <span>
#include <string>
#include <variant>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_sim {

/// A source's answer for one evicted brick.
struct EvictedGeometry {
    /// The brick is all air.
    struct Empty {
        quarn_voxel::Revision revision;
        bool modified_air = false;
    };
    /// The source cannot supply the brick.
    struct Unavailable {};

    /// The stored brick in any storage form, or one of the two above.
    std::variant<quarn_voxel::Brick, Empty, Unavailable> value;
};

/// Holds the geometry of evicted bricks. The world calls fetch on its own thread, once per
/// reloaded brick; a source must not call back into the world.
class EvictedGeometrySource {
public:
    virtual ~EvictedGeometrySource() = default;
    virtual EvictedGeometry fetch(quarn_core::VolumeId volume, quarn_voxel::BrickCoord coord) = 0;
};

/// The commit driver's rejection of an edit whose evicted bricks could not all be reloaded:
/// "evicted geometry unavailable for reload: [BrickCoord { x: 1, y: 0, z: 0 }, ...]", the
/// coordinates in the order the staged edit listed them.
std::string evicted_reload_rejection(std::span<const quarn_voxel::BrickCoord> evicted);

} // namespace quarn_sim
