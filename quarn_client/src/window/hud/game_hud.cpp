/*
 * Holds the notices shown during play, an objective text and a banner with an optional expiry, and
 * draws a text box and the banner. Notices come in through apply; active_banner is then asked with
 * the current time and drops a banner whose time has passed. The drawing functions keep no state
 * and work only from their arguments.
 */
#include <quarn_client/window/hud/game_hud.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_client::window::game_hud {

void HudNotices::apply(const HudNotice& notice, Clock::time_point now) {
    if (const auto* objective_notice = std::get_if<HudNotice::Objective>(&notice.value)) {
        objective = objective_notice->text;
        return;
    }
    const auto* shown = std::get_if<HudBanner>(&notice.value);
    if (shown == nullptr)
        return;
    Banner next{*shown, std::nullopt};
    // A banner without a duration keeps an empty expiry, so active_banner does not drop it by
    // time.
    if (shown->duration) {
        float seconds = *shown->duration;
        // NaN and negative durations count as zero; active_banner tests with <=, so such a banner
        // is already over at the same time point.
        if (std::isnan(seconds) || seconds < 0)
            seconds = 0;
        // The comparison is made before converting: a float-to-duration conversion out of range is
        // undefined. A long double holds every tick count of the clock exactly.
        using Ticks = Clock::duration;
        const long double ticks =
            static_cast<long double>(seconds) * static_cast<long double>(Ticks::period::den) / Ticks::period::num;
        const long double room = static_cast<long double>((Clock::time_point::max() - now).count());
        // A duration reaching past the clock's last time point, infinity included, leaves the
        // expiry empty instead of overflowing.
        if (ticks < room)
            next.expiry = now + Ticks(static_cast<Ticks::rep>(ticks));
    }
    banner = std::move(next);
}

std::optional<HudBanner> HudNotices::active_banner(Clock::time_point now) {
    if (!banner)
        return std::nullopt;
    if (banner->expiry && *banner->expiry <= now) {
        banner.reset();
        return std::nullopt;
    }
    return banner->shown;
}

void text_box(hud::UiLayout& ui, std::string_view text) {
    ui.align({0.5f, 0.0f}, [&] {
        ui.pad(hud::Insets::all(12), [&] {
            ui.fill(hud::panel_color(140), {},
                    [&] { ui.pad(hud::Insets::symmetric(12, 6), [&] { ui.text(text, 16, kBannerWhite); }); });
        });
    });
}

void banner(hud::UiLayout& ui, const HudBanner& shown, hud::Vec2 screen) {
    const float w = screen.x, h = screen.y;
    // Centres text by an estimate of half the font size per character: 10 characters at size 44
    // count as 220, so on a screen 1280 wide the text starts at 530. Text estimated wider than the
    // screen starts at 0.
    auto left = [w](std::string_view text, float size) {
        return std::max(w - static_cast<float>(hud::scalar_count(text)) * size * 0.5f, 0.0f) * 0.5f;
    };
    hud::ui_fixed_box(ui, 0, 0, [&] { ui.fill({0, 0, 0, 140}, screen); });
    hud::ui_fixed_box(ui, left(shown.title, 44), 0.38f * h, [&] { ui.text(shown.title, 44, kBannerWhite); });
    hud::Rgba faded = kBannerWhite;
    faded.a = 217;
    hud::ui_fixed_box(ui, left(shown.subtitle, 20), 0.38f * h + 64, [&] { ui.text(shown.subtitle, 20, faded); });
}

} // namespace quarn_client::window::game_hud
