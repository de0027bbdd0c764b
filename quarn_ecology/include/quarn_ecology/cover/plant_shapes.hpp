#pragma once
// Small plants and ground-cover plants drawn as a handful of oriented boxes, built from a form
// code, a size, two palette colours, the season and a 64-bit hash. The same inputs always give
// the same boxes in the same order, so server-chosen hashes draw the same plant on every client.

#include <array>
#include <cstdint>
#include <vector>

namespace quarn_ecology::cover {

/// One box of foliage. Its orientation is yaw-about-y times tilt-about-z, so after rotation its
/// own y axis points along (-sin tilt cos yaw, cos tilt, sin tilt sin yaw).
struct PlantCube {
    std::array<float, 3> centre{};  ///< world metres; one cell is 0.25 m
    std::array<float, 3> size{};    ///< full edge lengths along the box's own axes, metres
    float yaw = 0.0f;               ///< radians about the vertical axis
    float tilt = 0.0f;              ///< radians about the box's own z axis, applied before the yaw
    std::uint8_t colour = 0;        ///< foliage palette index; species use 0..=31, 7 is a fixed colour

    friend bool operator==(const PlantCube&, const PlantCube&) = default;
};

/// 2 pi as the shapes spell it in single precision.
inline constexpr float kPlantTurn = 6.2831855f;

/// ((g mod 101) / 101 - 0.5) * w: a hash spread over w metres, centred on 0.
float plant_jitter(std::uint64_t g, float w);
/// The same spread from bits 9 and up of the hash, for a second axis.
float plant_jitter9(std::uint64_t g, float w);

/// A box of `length` leaning from `base` by `tilt` towards the direction given by `yaw`; its
/// bottom face sits on the base point.
struct Stalk {
    std::array<float, 3> base{};
    float length = 0.0f;
    float width = 0.0f;
    float depth = 0.0f;
    float yaw = 0.0f;
    float tilt = 0.0f;

    PlantCube cube(std::uint8_t colour) const;
    /// Where heads and tips sit: the base moved `length` along the stalk's axis,
    /// base + length * (-sin tilt cos yaw, cos tilt, sin tilt sin yaw).
    std::array<float, 3> tip() const;
};

/// Appends the boxes of one plant of `form` to `out` and nothing else: at most 45 boxes (form
/// 13), fewer with `far` for most forms. `season` is 0 Spring, 1 Summer, 2 Autumn, 3 Winter;
/// flowers, berries and accent tips only show in Spring and Summer.
void cover_plant_visual(std::uint8_t form, float size, std::uint8_t colour, std::uint8_t accent, std::uint8_t season,
                        std::uint64_t hash, std::array<float, 3> base, bool far, std::vector<PlantCube>& out);

} // namespace quarn_ecology::cover
