/*
 * Turns the text of a screenshot tour into a list of steps, prints steps back as text for the log,
 * and writes finished images as PNG. The tour text is cut at semicolons, and each trimmed piece is
 * matched against fixed words, then against prefixes, and last read as a camera position. The
 * first piece that cannot be read ends the parse with an error that carries its text. Saving an
 * image is independent of the parsing and reports its result on stderr only.
 */
#include <quarn_client/window/tour/shots.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/trim.hpp>
#include <quarn_render/png_image.hpp>

namespace quarn_client::window {
namespace {

using quarn_protocol::SnowIntensity;
using quarn_protocol::WeatherKind;

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one; parse_move and
// parse_camera depend on this to refuse a missing number. The pieces are views into the text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find(separator);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

using Refusal = ShotStepError::Kind;

// Copies the step text into the error, so the error stays valid after the tour text is gone.
std::unexpected<ShotStepError> refused(Refusal kind, std::string_view step) {
    return std::unexpected(ShotStepError{kind, std::string(step)});
}

// Reads seconds, x, z and an optional sprint number: "2.5,0,-1,1" means 2.5 seconds towards z = -1
// with sprint. Text that is not a number is a bad move, while a wrong count or a value out of
// range gets the other error. Pieces are not trimmed here, so a space after a comma is refused.
std::expected<ShotStep, ShotStepError> parse_move(std::string_view step, std::string_view rest) {
    std::vector<float> numbers;
    for (const std::string_view piece : split(rest, ',')) {
        const auto n = parse_tour_number(piece);
        if (!n)
            return refused(Refusal::BadMove, step);
        numbers.push_back(*n);
    }
    const auto needs = [&] { return refused(Refusal::MoveOutOfRange, step); };
    if (numbers.size() != 3 && numbers.size() != 4)
        return needs();
    const float seconds = numbers[0], x = numbers[1], z = numbers[2];
    // Zero is refused and exactly 120 is allowed. This bound also keeps the later conversion to
    // nanoseconds in range.
    if (!std::isfinite(seconds) || !(seconds > 0.0f) || seconds > 120.0f)
        return needs();
    // The finite tests are needed because a comparison with NaN is false, so fabs(x) > 1 alone
    // would let it through.
    if (!std::isfinite(x) || !std::isfinite(z) || std::fabs(x) > 1.0f || std::fabs(z) > 1.0f)
        return needs();
    // A fourth number other than zero turns sprint on, so 0.5 and -1 do so as well as 1.
    const bool sprint = numbers.size() == 4 && numbers[3] != 0.0f;
    return ShotStep{ShotStep::Move{seconds, {x, 0.0f, z}, sprint}};
}

std::optional<ShotStep::Weather> weather_named(std::string_view name) {
    using W = ShotStep::Weather;
    if (name == "clear") return W{WeatherKind::Clear, std::nullopt};
    if (name == "rain") return W{WeatherKind::Rain, std::nullopt};
    if (name == "storm") return W{WeatherKind::Storm, std::nullopt};
    if (name == "wind") return W{WeatherKind::HighWind, std::nullopt};
    if (name == "blizzard") return W{WeatherKind::Blizzard, std::nullopt};
    if (name == "snow" || name == "snow-medium") return W{WeatherKind::Snow, SnowIntensity::Medium};
    if (name == "snow-light") return W{WeatherKind::Snow, SnowIntensity::Light};
    if (name == "snow-heavy") return W{WeatherKind::Snow, SnowIntensity::Heavy};
    // Returns a weather with neither kind nor intensity set, which differs from the empty result
    // below for an unknown name.
    if (name == "auto") return W{};
    return std::nullopt;
}

std::optional<quarn_render::RenderView> view_named(std::string_view name) {
    // Walks the enum values from 0 to SkyVisibility, so the values must have no gaps, and a view
    // added after SkyVisibility is not found until this bound is moved.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(quarn_render::RenderView::SkyVisibility); ++i) {
        const auto view = static_cast<quarn_render::RenderView>(i);
        if (quarn_render::name(view) == name)
            return view;
    }
    return std::nullopt;
}

// This is the last resort of ShotStep::parse, so a mistyped word such as "wlak" is reported as a
// bad camera shot. Five numbers are needed, as in "0, 20, 0, 90, -15" for the eye, yaw and pitch
// in degrees; spaces round them are trimmed. The pitch limit is applied later, when the step runs.
std::expected<ShotStep, ShotStepError> parse_camera(std::string_view step) {
    std::vector<float> numbers;
    for (const std::string_view piece : split(step, ',')) {
        const auto n = parse_tour_number(quarn_core::trim_white_space(piece));
        if (!n)
            return refused(Refusal::BadCamera, step);
        numbers.push_back(*n);
    }
    if (numbers.size() != 5)
        return refused(Refusal::CameraNeedsFive, step);
    return ShotStep{ShotStep::Camera{{numbers[0], numbers[1], numbers[2]}, numbers[3], numbers[4]}};
}

std::optional<bool> on_off(std::string_view word) {
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    return std::nullopt;
}

// There is no default case, so compilers that check enum switches can point out a missing kind.
// The last return covers a value outside the enum.
std::string_view weather_word(WeatherKind kind) {
    switch (kind) {
    case WeatherKind::Clear: return "Clear";
    case WeatherKind::Rain: return "Rain";
    case WeatherKind::Storm: return "Storm";
    case WeatherKind::Snow: return "Snow";
    case WeatherKind::HighWind: return "HighWind";
    case WeatherKind::Blizzard: return "Blizzard";
    }
    return "?";
}

std::string_view intensity_word(SnowIntensity intensity) {
    switch (intensity) {
    case SnowIntensity::Light: return "Light";
    case SnowIntensity::Medium: return "Medium";
    case SnowIntensity::Heavy: return "Heavy";
    }
    return "?";
}

// The word function is called only when there is a value. The step "weather:snow" therefore prints
// Weather(Some(Snow), Some(Medium)), and "weather:auto" prints Weather(None, None).
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F word) {
    return v ? fmt::format("Some({})", word(*v)) : std::string("None");
}

// Visitor for ShotStep::debug with one overload for each kind of step; a new kind needs one here
// before the visit compiles. Doubled braces in the formats print as single ones.
struct DebugText {
    std::string operator()(const ShotStep::Camera& s) const {
        return fmt::format("Camera {{ eye: [{}, {}, {}], yaw_deg: {}, pitch_deg: {} }}", s.eye[0], s.eye[1], s.eye[2],
                           s.yaw_deg, s.pitch_deg);
    }
    std::string operator()(const ShotStep::Walk&) const { return "Walk"; }
    std::string operator()(const ShotStep::Move& s) const {
        return fmt::format("Move {{ seconds: {}, movement: [{}, {}, {}], sprint: {} }}", s.seconds, s.movement[0],
                           s.movement[1], s.movement[2], s.sprint);
    }
    std::string operator()(const ShotStep::ThirdPerson& s) const { return fmt::format("ThirdPerson({})", s.on); }
    std::string operator()(const ShotStep::Menu&) const { return "Menu"; }
    std::string operator()(const ShotStep::Report&) const { return "Report"; }
    std::string operator()(const ShotStep::Reset&) const { return "Reset"; }
    std::string operator()(const ShotStep::Weather& s) const {
        return fmt::format("Weather({}, {})", optional_text(s.kind, weather_word),
                           optional_text(s.intensity, intensity_word));
    }
    std::string operator()(const ShotStep::Season& s) const { return fmt::format("Season({})", s.season); }
    std::string operator()(const ShotStep::Play&) const { return "Play"; }
    std::string operator()(const ShotStep::Wait& s) const { return fmt::format("Wait({})", s.seconds); }
    std::string operator()(const ShotStep::View& s) const { return fmt::format("View({})", quarn_render::name(s.view)); }
    std::string operator()(const ShotStep::Skylight& s) const { return fmt::format("Skylight({})", s.on); }
    std::string operator()(const ShotStep::Bounce& s) const { return fmt::format("Bounce({})", s.on); }
    std::string operator()(const ShotStep::Lighting& s) const {
        return fmt::format("Lighting({})", quarn_render::name(s.quality));
    }
    std::string operator()(const ShotStep::Environment& s) const {
        return fmt::format("Environment({})", quarn_render::name(s.preset));
    }
};

} // namespace

// Reads the whole text as one float or returns nothing; "1.5m" and " 1" are refused because
// characters are left over or cannot start a number. The words for infinity and NaN are accepted,
// so callers that need finite values must test for them.
std::optional<float> parse_tour_number(std::string_view text) {
    std::string_view body = text;
    if (body.starts_with('+')) {
        body.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is removed by hand. Without this test
        // "+-1" would then be read as -1.
        if (body.starts_with('+') || body.starts_with('-'))
            return std::nullopt;
    }
    // The float reader also takes "nan(...)"; the tour takes the plain words only.
    if (body.empty() || body.find('(') != std::string_view::npos)
        return std::nullopt;
    float value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // For a number out of range the end still lies behind the whole number, so this test comes
    // first and leaves only complete numbers for the range case.
    if (end != body.data() + body.size())
        return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Valid but too large or too small for a float: infinity or the nearest tiny value.
        const std::string copy(body);
        // from_chars leaves the value unchanged when it is out of range, so the number is read
        // again; strtof needs the terminating null that the copy supplies. "1e50" becomes
        // infinity, and as a wait it is later cut down by tour_delay.
        return std::strtof(copy.c_str(), nullptr);
    }
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

std::string ShotStepError::message() const {
    switch (kind) {
    case Kind::BadMove: return fmt::format("bad move `{}`", step);
    case Kind::MoveOutOfRange: return fmt::format("move needs seconds (0..120), x and z (-1..1): `{}`", step);
    case Kind::BadWait: return fmt::format("bad wait `{}`", step);
    case Kind::UnknownView: return fmt::format("unknown view `{}`", step);
    case Kind::UnknownWeather: return fmt::format("unknown weather `{}`", step);
    case Kind::UnknownSeason: return fmt::format("unknown season `{}`", step);
    case Kind::UnknownLightingQuality: return fmt::format("unknown lighting quality `{}`", step);
    case Kind::UnknownEnvironment: return fmt::format("unknown environment `{}`", step);
    case Kind::BadCamera: return fmt::format("bad camera shot `{}`", step);
    case Kind::CameraNeedsFive: return fmt::format("camera shot `{}` needs x,y,z,yaw,pitch", step);
    }
    // Reached only when the kind is not one of the enum values handled above.
    quarn_core::invariant_failed("a shot step error has a known kind");
}

// Expects a step that is already trimmed, as parse_tour supplies it, and compares case as written.
// Each number passed to substr is the length of the prefix just tested, so the two must be changed
// together.
std::expected<ShotStep, ShotStepError> ShotStep::parse(std::string_view step) {
    if (step == "walk")
        return ShotStep{Walk{}};
    if (step == "menu")
        return ShotStep{Menu{}};
    if (step == "play")
        return ShotStep{Play{}};
    if (step == "report")
        return ShotStep{Report{}};
    if (step == "reset")
        return ShotStep{Reset{}};
    if (step.starts_with("move:"))
        return parse_move(step, step.substr(5));
    if (step.starts_with("wait:")) {
        if (const auto seconds = parse_tour_number(step.substr(5)))
            return ShotStep{Wait{*seconds}};
        return refused(Refusal::BadWait, step);
    }
    if (step.starts_with("view:")) {
        if (const auto view = view_named(step.substr(5)))
            return ShotStep{View{*view}};
        return refused(Refusal::UnknownView, step);
    }
    if (step.starts_with("weather:")) {
        if (const auto weather = weather_named(step.substr(8)))
            return ShotStep{*weather};
        return refused(Refusal::UnknownWeather, step);
    }
    if (step.starts_with("season:")) {
        constexpr std::array<std::string_view, 4> kSeasons = {"spring", "summer", "autumn", "winter"};
        // The position in the list is the season number that is sent on: "autumn" gives 2.
        // Reordering the names would change the meaning of the steps.
        for (std::uint8_t i = 0; i < kSeasons.size(); ++i)
            if (step.substr(7) == kSeasons[i])
                return ShotStep{Season{i}};
        return refused(Refusal::UnknownSeason, step);
    }
    // For this prefix and the next two, a word other than on or off has no error of its own: it
    // falls through to parse_camera and comes back as a bad camera shot.
    if (step.starts_with("sky:"))
        if (const auto on = on_off(step.substr(4)))
            return ShotStep{Skylight{*on}};
    if (step.starts_with("bounce:"))
        if (const auto on = on_off(step.substr(7)))
            return ShotStep{Bounce{*on}};
    if (step.starts_with("third:"))
        if (const auto on = on_off(step.substr(6)))
            return ShotStep{ThirdPerson{*on}};
    if (step.starts_with("lighting:")) {
        if (const auto quality = quarn_render::parse_lighting_quality(step.substr(9)))
            return ShotStep{Lighting{*quality}};
        return refused(Refusal::UnknownLightingQuality, step);
    }
    if (step.starts_with("env:")) {
        if (const auto preset = quarn_render::parse_lighting_preset(step.substr(4)))
            return ShotStep{Environment{*preset}};
        return refused(Refusal::UnknownEnvironment, step);
    }
    return parse_camera(step);
}

std::string ShotStep::debug() const { return std::visit(DebugText{}, value); }

// Empty pieces are skipped, so a trailing semicolon does no harm and an empty text gives an empty
// list. One bad step discards the steps read before it, so a tour is accepted whole or not at all.
std::expected<std::vector<ShotStep>, ShotStepError> parse_tour(std::string_view text) {
    std::vector<ShotStep> steps;
    for (const std::string_view piece : split(text, ';')) {
        const std::string_view step = quarn_core::trim_white_space(piece);
        if (step.empty())
            continue;
        auto parsed = ShotStep::parse(step);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        steps.push_back(std::move(*parsed));
    }
    return steps;
}

// Creates the folder if needed, checks the buffer against the image size and writes the PNG. It
// returns nothing, so a failure shows up only as a line on stderr.
void screenshot_saver(std::filesystem::path path, std::vector<std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height) {
    const auto say = [](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
    };
    std::error_code ignored;  // the write below reports a folder that is missing
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ignored);
    std::size_t bytes = 0;
    // Four bytes per pixel: 1920 by 1080 needs 8,294,400 bytes. The width is widened before it is
    // multiplied, and an overflow in the product is treated like a buffer that is too short. A
    // longer buffer is accepted, and only its first part is written.
    if (__builtin_mul_overflow(static_cast<std::size_t>(width) * 4u, static_cast<std::size_t>(height), &bytes) ||
        rgba.size() < bytes) {
        say("quarn-interactive: screenshot buffer had the wrong size");
        return;
    }
    auto written = quarn_render::write_png(path, width, height, std::span(rgba.data(), bytes));
    if (written) {
        say(fmt::format("quarn-interactive: screenshot saved to {}", path.string()));
        return;
    }
    // A write error carries its own text, which is printed directly; for other kinds the pointer
    // is null and the general message is used.
    const auto* failure = std::get_if<quarn_render::render_error::WriteImage>(&written.error().kind);
    say(fmt::format("quarn-interactive: screenshot {} failed: {}", path.string(),
                    failure ? failure->error : written.error().message()));
}

} // namespace quarn_client::window
