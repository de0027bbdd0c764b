#pragma once

#include <array>
#include <cstdint>

namespace quarn_asset {

/// A stored key rotation whose length, taken in double precision over the stored integers and
/// divided by 32767, is within 0.002 of 1.
bool key_rotation_normalized(const std::array<std::int16_t, 4>& q);

} // namespace quarn_asset
