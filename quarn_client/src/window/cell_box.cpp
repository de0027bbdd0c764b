/*
 * Turns a box of whole cells into an unrotated render cube, giving its centre and side lengths
 * scaled by the cell edge.
 */
#include <quarn_client/window/cell_box.hpp>

namespace quarn_client::window {

quarn_render::CubeInstance CellBox::to_cube_instance(double edge) const {
    const auto centre = [edge](std::int64_t corner, std::int64_t extent) {
        // Worked out in double and narrowed last. Corner 4, extent 2 and edge 0.25 give 1.25.
        return static_cast<float>((static_cast<double>(corner) + static_cast<double>(extent) * 0.5) * edge);
    };
    const auto length = [edge](std::int64_t extent) { return static_cast<float>(static_cast<double>(extent) * edge); };
    quarn_render::CubeInstance cube;
    cube.offset = {centre(x, extent_x), centre(y, extent_y), centre(z, extent_z)};
    cube.material = material;
    cube.size = {length(extent_x), length(extent_y), length(extent_z)};
    cube.spare = 0;
    cube.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    return cube;
}

} // namespace quarn_client::window
