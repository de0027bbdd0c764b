#pragma once
// The example scenario's notices: the texts shown for the server's game events, and the cell that
// remembers the bearing of the objective for the pack view's Note.

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <quarn_client/content_views.hpp>

namespace brimlet::scenario {

/// Game event kinds of the scenario.
inline constexpr std::uint16_t kObjectiveEvent = 1;
inline constexpr std::uint16_t kDeathEvent = 2;
inline constexpr std::uint16_t kWinEvent = 3;

/// Shared between the interactive client (as its scenario events) and the pack view.
class ScenarioHud final : public quarn_client::ScenarioEvents {
public:
    static constexpr std::int32_t kNoHeading = INT32_MIN;

    /// The objective's heading in tenths of a degree, kNoHeading while none is known. One aligned
    /// word written and read whole with relaxed ordering, so no lock guards it.
    std::atomic<std::int32_t> heading_tenths{kNoHeading};

    /// The heading, or nothing while none is known.
    std::optional<std::int32_t> heading() const;

    std::string debug() const override;
    /// Kind 1 stores the value's bits as the heading and answers the objective; kind 2 the death
    /// banner, kind 3 the win banner; any other kind nothing.
    std::optional<quarn_client::HudNotice> notice_for_event(std::uint32_t value, std::uint16_t kind) override;
};

} // namespace brimlet::scenario
