#pragma once
// The notices that game events become: the objective line at the top of the screen and the banner
// over the dimmed screen, timed on the caller's clock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::game_hud {

using Clock = std::chrono::steady_clock;

/// The colour of the objective and banner texts (alpha 255).
inline constexpr hud::Rgba kBannerWhite{245, 238, 222, 255};

/// The window application's notices.
struct HudNotices {
    struct Banner {
        HudBanner shown;
        std::optional<Clock::time_point> expiry;  ///< absent: until replaced
    };
    std::optional<std::string> objective;
    std::optional<Banner> banner;

    /// Applies one notice at `now`: an objective or a banner replaces the previous one. A banner's
    /// duration (negative or not a number counts as 0) sets its expiry; a duration the clock
    /// cannot add to `now` (infinite or too large) leaves it without one.
    void apply(const HudNotice& notice, Clock::time_point now);

    /// The banner while it is current; a banner whose expiry is not later than `now` is dropped.
    std::optional<HudBanner> active_banner(Clock::time_point now);
};

/// The objective line at size 16, top centre, in a dark box.
void text_box(hud::UiLayout& ui, std::string_view text);

/// The dimmed screen with the title at size 44 and the subtitle at size 20, centred by an estimate
/// of half the font size per character, never left of 0.
void banner(hud::UiLayout& ui, const HudBanner& banner, hud::Vec2 screen);

} // namespace quarn_client::window::game_hud
