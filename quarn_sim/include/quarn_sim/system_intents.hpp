#pragma once
// What the world answers when it submits a request of its own, and the checks an ice state's
// settings must pass before the world takes it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <quarn_core/ids.hpp>
#include <quarn_sim/ice/ice.hpp>
#include <quarn_voxel/material_table.hpp>

namespace quarn_sim {

/// The outcome of World::submit_system_intent. The id is spent whether or not the queue took it.
struct SystemSubmission {
    bool submitted = false;
    quarn_core::RequestId id;
    friend constexpr bool operator==(const SystemSubmission&, const SystemSubmission&) = default;
};

enum class IceSettingsError : std::uint8_t { Radius, Rate, Distance, Delay, Material };

/// "ice radii must lie in 0..127", "ice rates must be finite and non-negative", "ice depths and
/// clearance must be finite and non-negative", "freeze delay must be finite", "ice materials must
/// be non-air materials of the table".
std::string_view message(IceSettingsError error);

/// The first range the settings leave, in the order of the errors; none when the ice phase can
/// take them: radii whose patches fit one byte of extent, numbers it can compare, and ice
/// materials the terrain holds.
std::optional<IceSettingsError> check_ice_settings(const IceSettings& settings,
                                                   const quarn_voxel::MaterialTable& materials);

} // namespace quarn_sim
