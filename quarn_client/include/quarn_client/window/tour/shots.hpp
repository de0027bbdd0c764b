#pragma once
// The screenshot tour: the steps given with --shots, their parser, and the thread body that
// writes one screenshot.
//
// Tour text: steps separated by ";", each trimmed of Unicode white space, empty ones skipped.
// Steps: "walk", "menu", "play", "report", "reset", "move:S,X,Z[,SPRINT]", "wait:S", "view:NAME",
// "weather:NAME", "season:NAME", "sky:on|off", "bounce:on|off", "third:on|off",
// "lighting:QUALITY", "env:PRESET", and otherwise a camera shot "X,Y,Z,YAW,PITCH". The player's
// own verbs (pack, book, digging, torches) are no steps: a tour shows the world, a player acts in
// it through the window's input.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/scene_globals.hpp>

namespace quarn_client::window {

/// A tour step that cannot be read; every refusal quotes the step as written.
struct ShotStepError {
    enum class Kind : std::uint8_t {
        BadMove,                ///< "bad move `{}`"
        MoveOutOfRange,         ///< "move needs seconds (0..120), x and z (-1..1): `{}`"
        BadWait,                ///< "bad wait `{}`"
        UnknownView,            ///< "unknown view `{}`"
        UnknownWeather,         ///< "unknown weather `{}`"
        UnknownSeason,          ///< "unknown season `{}`"
        UnknownLightingQuality, ///< "unknown lighting quality `{}`"
        UnknownEnvironment,     ///< "unknown environment `{}`"
        BadCamera,              ///< "bad camera shot `{}`"
        CameraNeedsFive,        ///< "camera shot `{}` needs x,y,z,yaw,pitch"
    };
    Kind kind{};
    std::string step;

    std::string message() const;
    friend bool operator==(const ShotStepError&, const ShotStepError&) = default;
};

struct ShotStep {
    /// Fly to the eye and look along yaw and pitch (degrees); screenshot.
    struct Camera {
        std::array<float, 3> eye{};
        float yaw_deg = 0;
        float pitch_deg = 0;
        friend bool operator==(const Camera&, const Camera&) = default;
    };
    /// Land from flight; screenshot.
    struct Walk {
        friend bool operator==(const Walk&, const Walk&) = default;
    };
    /// Walk with `movement` (x, 0, z) for `seconds`; screenshot.
    struct Move {
        float seconds = 0;
        std::array<float, 3> movement{};
        bool sprint = false;
        friend bool operator==(const Move&, const Move&) = default;
    };
    struct ThirdPerson {
        bool on = false;
        friend bool operator==(const ThirdPerson&, const ThirdPerson&) = default;
    };
    /// Toggle the admin menu; screenshot.
    struct Menu {
        friend bool operator==(const Menu&, const Menu&) = default;
    };
    /// Export the debug report; screenshot.
    struct Report {
        friend bool operator==(const Report&, const Report&) = default;
    };
    /// Ask the server to reset the world; screenshot.
    struct Reset {
        friend bool operator==(const Reset&, const Reset&) = default;
    };
    /// Ask for this weather; no kind is the world's own weather. Screenshot.
    struct Weather {
        std::optional<quarn_protocol::WeatherKind> kind;
        std::optional<quarn_protocol::SnowIntensity> intensity;
        friend bool operator==(const Weather&, const Weather&) = default;
    };
    /// Ask for this season (spring 0 .. winter 3); screenshot.
    struct Season {
        std::uint8_t season = 0;
        friend bool operator==(const Season&, const Season&) = default;
    };
    /// End the tour and hand the window to the player.
    struct Play {
        friend bool operator==(const Play&, const Play&) = default;
    };
    struct Wait {
        float seconds = 0;
        friend bool operator==(const Wait&, const Wait&) = default;
    };
    struct View {
        quarn_render::RenderView view{};
        friend bool operator==(const View&, const View&) = default;
    };
    struct Skylight {
        bool on = false;
        friend bool operator==(const Skylight&, const Skylight&) = default;
    };
    struct Bounce {
        bool on = false;
        friend bool operator==(const Bounce&, const Bounce&) = default;
    };
    struct Lighting {
        quarn_render::LightingQuality quality{};
        friend bool operator==(const Lighting&, const Lighting&) = default;
    };
    /// Replace the scene lighting by the preset's values and stop following the world clock.
    struct Environment {
        quarn_render::LightingPreset preset{};
        friend bool operator==(const Environment&, const Environment&) = default;
    };

    /// The alternative's index is the step's tag.
    using Value = std::variant<Camera, Walk, Move, ThirdPerson, Menu, Report, Reset, Weather, Season, Play, Wait, View,
                               Skylight, Bounce, Lighting, Environment>;
    Value value;

    std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }

    /// One trimmed, non-empty step. Errors: every ShotStepError kind.
    static std::expected<ShotStep, ShotStepError> parse(std::string_view step);

    /// The variant's name and its fields ("Move { seconds: 2, movement: [0, 0, 1], sprint: false }").
    std::string debug() const;

    friend bool operator==(const ShotStep&, const ShotStep&) = default;
};

/// The whole tour, or the first step's error.
std::expected<std::vector<ShotStep>, ShotStepError> parse_tour(std::string_view text);

/// A decimal number as the tour reads it: an optional sign, digits with an optional fraction and
/// exponent, or "inf", "infinity", "nan" (any case); nothing else, not even white space.
std::optional<float> parse_tour_number(std::string_view text);

/// The body of the thread that writes one screenshot: `rgba` holds `width` × `height` pixels of
/// four bytes, top row first. Prints "quarn-interactive: screenshot saved to {path}", or
/// "quarn-interactive: screenshot {path} failed: {error}", or "quarn-interactive: screenshot
/// buffer had the wrong size" on standard error.
void screenshot_saver(std::filesystem::path path, std::vector<std::uint8_t> rgba, std::uint32_t width,
                      std::uint32_t height);

} // namespace quarn_client::window
