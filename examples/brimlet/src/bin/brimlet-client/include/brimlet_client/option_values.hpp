#pragma once
// Typed values of the structured options (--craft, --move, --cut, --view-distance, --tool) and
// the strict number grammars they are read with. Readers are pure: text in, value or message out.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimlet_client {

struct CraftSpec {
    std::uint16_t recipe_id = 0;
    std::uint32_t batch_count = 0;
    friend bool operator==(const CraftSpec&, const CraftSpec&) = default;
};

struct MoveSpec {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::array<float, 3> movement{};
    std::uint32_t buttons = 0;
    friend bool operator==(const MoveSpec&, const MoveSpec&) = default;
};

enum class CutTarget : std::uint8_t { Terrain = 0, Body = 1 };

struct CutSpec {
    std::uint64_t tick = 0;
    std::array<std::int64_t, 3> cell{};
    std::int64_t radius = 0;
    CutTarget target = CutTarget::Terrain;
    friend bool operator==(const CutSpec&, const CutSpec&) = default;
};

/// Metres; always finite and within 16..=120 once read.
struct ViewDistance {
    float metres = 96.0f;
};

/// The scripted tools; the enumerator value is the tool code sent to the server.
enum class ScriptTool : std::uint16_t { Dig = 0, PlaceStone = 1, PlaceWood = 2, PlaceDirt = 3 };

/// "dig", "place-stone", "place-wood", "place-dirt"; nothing for any other text (case matters).
std::optional<ScriptTool> script_tool_from_name(std::string_view name);
std::string_view script_tool_name(ScriptTool tool);

/// A scripted action aims at cell * 256 + 128 in 1/256 cells, so a coordinate must stay within
/// these bounds for the anchor to fit a signed 64-bit value.
inline constexpr std::int64_t kMinCutCell = -(std::int64_t{1} << 55);
inline constexpr std::int64_t kMaxCutCell = (std::int64_t{1} << 55) - 1;
/// The action request carries the radius with 8 fraction bits in a range of 0..=256 cells.
inline constexpr std::int64_t kMaxCutRadius = 256;

// Number forms: optional "+" (and "-" where signed) then one or more ASCII digits; no blanks.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned width_bits);
std::optional<std::int64_t> parse_signed64(std::string_view text);
/// Decimal or inf/infinity/nan (any case), rounded to the nearest float; no hex, no blanks.
std::optional<float> parse_float32(std::string_view text);

/// Reads a movement axis; the finite check lives in parse_move.
std::optional<float> parse_movement_axis(std::string_view text);
std::optional<std::int64_t> parse_cell_coord(std::string_view text);

/// Why an option value was refused; the text follows the option's name on the command line.
struct OptionValueError {
    /// The refusals whose text is fixed.
    enum class Fixed : std::uint8_t {
        CraftForm,          ///< "expected RECIPE_ID:BATCH_COUNT"
        RecipeId,           ///< "invalid recipe ID"
        CraftBatch,         ///< "invalid craft batch"
        CraftZero,          ///< "recipe ID and batch count must be nonzero"
        MoveForm,           ///< "expected FROM:TO:MX,MY,MZ:BUTTONS"
        FromTick,           ///< "bad from tick"
        ToTick,             ///< "bad to tick"
        MovementAxis,       ///< "bad movement axis"
        MovementShape,      ///< "movement must be MX,MY,MZ"
        Buttons,            ///< "bad buttons"
        CutForm,            ///< "expected TICK:X,Y,Z:RADIUS[:body]"
        CutTick,            ///< "bad tick"
        CellCoord,          ///< "bad cell coord"
        CellShape,          ///< "cell must be X,Y,Z"
        CellRange,          ///< "cell coord out of range"
        Radius,             ///< "bad radius"
        RadiusRange,        ///< "radius must be 0 to 256 cells"
        ViewDistanceRange,  ///< "view distance must be 16 to 120 metres"
    };
    /// "unknown cut target `<target>` (want `body`)"
    struct UnknownCutTarget {
        std::string target;
        friend bool operator==(const UnknownCutTarget&, const UnknownCutTarget&) = default;
    };
    /// "`<text>` is not a number of metres"
    struct NotMetres {
        std::string text;
        friend bool operator==(const NotMetres&, const NotMetres&) = default;
    };
    std::variant<Fixed, UnknownCutTarget, NotMetres> value;

    std::string message() const;
    friend bool operator==(const OptionValueError&, const OptionValueError&) = default;
};

/// RECIPE_ID:BATCH_COUNT. Errors: CraftForm, RecipeId, CraftBatch, CraftZero.
std::expected<CraftSpec, OptionValueError> parse_craft(std::string_view text);

/// FROM:TO:MX,MY,MZ:BUTTONS. Errors: MoveForm, FromTick, ToTick, MovementAxis (also for NaN and
/// infinities), MovementShape, Buttons.
std::expected<MoveSpec, OptionValueError> parse_move(std::string_view text);

/// TICK:X,Y,Z:RADIUS[:body|:terrain]. Errors: CutForm, CutTick, CellCoord, CellShape, Radius,
/// UnknownCutTarget, CellRange (the anchor would overflow), RadiusRange.
std::expected<CutSpec, OptionValueError> parse_cut(std::string_view text);

/// Errors: NotMetres, ViewDistanceRange.
std::expected<ViewDistance, OptionValueError> parse_view_distance(std::string_view text);

} // namespace brimlet_client
