#pragma once
// A merged box of equal cells, turned into an instance of the renderer's unit cube.

#include <cstdint>

#include <quarn_render/cube_instance.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_client::window {

struct CellBox {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    quarn_voxel::MaterialId material = 0;
    std::int64_t extent_x = 0;
    std::int64_t extent_y = 0;
    std::int64_t extent_z = 0;

    /// The cube centred on the box, `edge` metres per cell, unrotated.
    quarn_render::CubeInstance to_cube_instance(double edge) const;
};

} // namespace quarn_client::window
