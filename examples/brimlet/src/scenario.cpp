/*
 * Turns scenario event codes into notices for the player and keeps the latest bearing in an
 * atomic, which heading() reads back as a number or as nothing.
 */
#include <brimlet/scenario.hpp>

#include <bit>

#include <fmt/format.h>

namespace brimlet::scenario {

std::optional<std::int32_t> ScenarioHud::heading() const {
    // Relaxed order is enough, because the bearing stands alone and no other data is published
    // with it.
    const std::int32_t h = heading_tenths.load(std::memory_order_relaxed);
    if (h == kNoHeading)
        return std::nullopt;
    return h;
}

std::string ScenarioHud::debug() const {
    return fmt::format("ScenarioHud {{ heading_tenths: {} }}", heading_tenths.load(std::memory_order_relaxed));
}

// An objective event also replaces the stored bearing. Its bits are kept as they are, so
// 0xFFFFFFCE reads back as -50. Unknown kinds change nothing.
std::optional<quarn_client::HudNotice> ScenarioHud::notice_for_event(std::uint32_t value, std::uint16_t kind) {
    switch (kind) {
    case kObjectiveEvent:
        // The bearing only goes to the cell; the objective line is fixed.
        heading_tenths.store(std::bit_cast<std::int32_t>(value), std::memory_order_relaxed);
        return quarn_client::HudNotice{quarn_client::HudNotice::Objective{"Reach the beacon tower to the north"}};
    case kDeathEvent:
        return quarn_client::HudNotice{
            quarn_client::HudBanner{"You died", "You wake in the cabin. Its supplies are back.", 6.0f}};
    case kWinEvent:
        return quarn_client::HudNotice{
            quarn_client::HudBanner{"The beacon is reached", "Your party made the crossing. You win!", 20.0f}};
    default:
        return std::nullopt;
    }
}

} // namespace brimlet::scenario
