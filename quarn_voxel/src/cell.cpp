/*
 * Renders coordinates and revisions as text that carries the type name beside the values, so a
 * cell and a brick with equal numbers stay distinct, as in GlobalCell { x: 1, y: 2, z: 3 }.
 */
#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

std::string to_string(const GlobalCell& cell) {
    return fmt::format("GlobalCell {{ x: {}, y: {}, z: {} }}", cell.x, cell.y, cell.z);
}

std::string to_string(const BrickCoord& coord) {
    return fmt::format("BrickCoord {{ x: {}, y: {}, z: {} }}", coord.x, coord.y, coord.z);
}

std::string to_string(const ChunkCoord& coord) {
    return fmt::format("ChunkCoord {{ x: {}, y: {}, z: {} }}", coord.x, coord.y, coord.z);
}

std::string to_string(const BrickLocalCell& cell) {
    return fmt::format("BrickLocalCell {{ x: {}, y: {}, z: {} }}", cell.x, cell.y, cell.z);
}

std::string to_string(Revision revision) { return fmt::format("Revision({})", revision.value); }

} // namespace quarn_voxel
