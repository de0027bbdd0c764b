#pragma once
// The models the window frame builds for its panels (the pack, the crafting book, the admin menu)
// and the action requests it sends for the player's clicks, with their repeat rules.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/body_cues.hpp>
#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_client::window {

/// The pack panel of this frame: the hover is taken from the cursor (in UI units) while the panel
/// is open, and every cell of the held item reads " (in hand)". Nothing while the panel is closed
/// and fully slid out.
std::optional<hud::PackModel> pack_panel_model(hud::PackPanel& panel, const ItemCatalogue& pack, hud::Vec2 screen,
                                               std::optional<hud::Vec2> cursor, const hud::book::Inventory& inventory,
                                               std::optional<std::uint16_t> held);

/// The crafting book of this frame at its open fraction; without a cursor the book sees it at
/// (−1, −1), outside every rectangle.
hud::book::BookModel book_model(hud::book::CraftingBook& book, const ItemCatalogue& pack, hud::Vec2 screen,
                           std::optional<hud::Vec2> cursor, float open_fraction, const hud::book::Inventory& inventory,
                           bool crafting);

/// How long the export message stays in the admin menu.
inline constexpr std::chrono::seconds kExportStatusLifetime{20};

/// What the admin menu shows of the application's settings.
struct AdminPanelInputs {
    std::optional<quarn_protocol::WeatherState> weather;
    std::optional<std::string_view> chosen_ambience;
    std::uint64_t snow_faces = 0;
    std::uint64_t snow_depth_mm = 0;
    std::uint64_t snow_tracks = 0;
    const hud::admin_menu::MenuSettings* settings = nullptr;
    BodyFeel feel;
    bool show_weather = true;
    bool show_ground_snow = true;
    bool suppress_lightning = false;
    bool flying = false;
    bool hammer_armed = false;
    bool skylight = false;
    bool bounce = false;
    bool follow_world_clock = false;
    bool request_outstanding = false;
    std::string_view quality_name = "Off";
    std::string clock_text;
    std::vector<std::string> frame_lines;
    /// The last export's message and when it was made.
    std::optional<std::pair<std::string, InteractiveClock::time_point>> export_status;
    InteractiveClock::time_point now{};
};

/// The admin menu's model: the shared state's status lines, then the weather, sound, snow, body
/// and display values of the application. The export message is shown for 20 s.
hud::admin_menu::AdminMenuModel admin_panel_model(const InteractiveShared& shared, const AdminPanelInputs& in);

/// The four actions the frame sends.
enum class FrameAction : std::uint8_t { Break, Torch, Interact, Place };

/// The request of an action: the id in both id fields, the eye and view direction, the kind by
/// the action (break, torch, interact and place travel as Use, Place, Interact and UseItem), the
/// parameter as the tool, the terrain as target, and a brush radius of the hammer's radius in
/// 1/256 cell (held in 0..8 cells) or 0.
quarn_protocol::ActionRequest frame_action_request(FrameAction action, std::uint16_t parameter, std::uint64_t id,
                                                   const std::array<float, 3>& eye,
                                                   const std::array<float, 3>& direction,
                                                   std::optional<std::int64_t> hammer_radius);

inline constexpr std::chrono::milliseconds kHammerRepeat{140};
inline constexpr std::chrono::milliseconds kToolRepeat{350};

/// Whether a held or clicked button fires now: on a click, or held with no fire yet or at least
/// `repeat` since the last.
bool button_fires(bool clicked, bool held, std::optional<InteractiveClock::time_point> last_fire,
                  InteractiveClock::time_point now, std::chrono::milliseconds repeat);

/// The panel slide: towards 1 while open, towards 0 while closed, by dt / 0.3, held in [0, 1].
float slide_panel(float value, bool open, float dt);

} // namespace quarn_client::window
