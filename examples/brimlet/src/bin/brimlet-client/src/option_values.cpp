/*
 * Turns command-line option text into checked numbers and small spec structs, and turns refusals
 * into the text a user reads. The number parsers return an empty optional for bad input without
 * saying why. The craft, move, cut and view distance parsers split the text where needed, hand
 * each field to a number parser and convert the first failure into an OptionValueError. The order
 * of the checks inside a parser therefore decides which error is reported when several fields are
 * bad.
 */
#include <brimlet_client/option_values.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace brimlet_client {
namespace {

using Fixed = OptionValueError::Fixed;

std::unexpected<OptionValueError> refused(Fixed fixed) { return std::unexpected(OptionValueError{fixed}); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits keeping empty pieces, so "::" and a trailing separator yield empty parts.
std::vector<std::string_view> split_all(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Digits only, accumulated with an overflow check against `limit`.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t limit) {
    // A lone "+" or "-" arrives here as empty text, because the callers strip the sign first, and
    // it must not read as zero.
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value can't wrap. With limit 65535 and value 6553, digit 5
        // gives 65530 / 10 = 6553 and passes, while digit 6 gives 65529 / 10 = 6552 and is
        // refused. The limits used in this file are at least 65535, so limit - d stays above zero.
        if (value > (limit - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Folds only `a` to lower case, so `b` must already be lower case: callers pass the user's text
// first and a literal second.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

std::optional<ScriptTool> script_tool_from_name(std::string_view name) {
    if (name == "dig")
        return ScriptTool::Dig;
    if (name == "place-stone")
        return ScriptTool::PlaceStone;
    if (name == "place-wood")
        return ScriptTool::PlaceWood;
    if (name == "place-dirt")
        return ScriptTool::PlaceDirt;
    return std::nullopt;
}

// Inverse of script_tool_from_name, so a name changed in one must change in the other. The last
// return covers a value outside the enumerators, which a cast can produce.
std::string_view script_tool_name(ScriptTool tool) {
    switch (tool) {
    case ScriptTool::Dig: return "dig";
    case ScriptTool::PlaceStone: return "place-stone";
    case ScriptTool::PlaceWood: return "place-wood";
    case ScriptTool::PlaceDirt: return "place-dirt";
    }
    return "dig";
}

// Drops one leading plus and leaves the rest to digits_value, so "+5" is 5 while "-5", "++5" and
// "" are refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned width_bits) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Shifting a 64-bit value by 64 is undefined, so full width takes the maximum directly. For 16
    // bits the limit is 65536 - 1 = 65535.
    std::uint64_t limit = width_bits >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                           : (std::uint64_t{1} << width_bits) - 1;
    return digits_value(text, limit);
}

std::optional<std::int64_t> parse_signed64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only after a minus sign.
    auto magnitude = digits_value(text, negative ? kMaxMagnitude : kMaxMagnitude - 1);
    if (!magnitude)
        return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow at the lowest value: 0 - 2^63 wraps
    // to 2^63, which converts to the minimum int64.
    if (negative)
        return static_cast<std::int64_t>(0 - *magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

// Accepts an optional sign, then inf, infinity or nan in any letter case, or a decimal number.
// Infinity can also come from plain digits, as with "1e99", so callers that need a finite value
// test the result themselves.
std::optional<float> parse_float32(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    if (iequals(body, "nan"))
        return negative ? -std::numeric_limits<float>::quiet_NaN()
                        : std::numeric_limits<float>::quiet_NaN();
    // Validate the decimal grammar here so strtof never sees hex, blanks or "nan(...)".
    std::size_t i = 0;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." alone
    // is refused.
    std::size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        ++digits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0)
            return std::nullopt;
    }
    if (i != body.size())
        return std::nullopt;
    // A string_view need not end in a null, which strtof relies on, hence the copy. It is taken
    // from `text`, not `body`, so that strtof applies the sign.
    std::string owned(text);
    errno = 0;
    // strtof rounds correctly and gives infinity or a (sub)normal on range errors, as wanted.
    float value = std::strtof(owned.c_str(), nullptr);
    return value;
}

std::optional<float> parse_movement_axis(std::string_view text) { return parse_float32(text); }

std::optional<std::int64_t> parse_cell_coord(std::string_view text) { return parse_signed64(text); }

// The visitor needs an overload for each alternative of the variant, or std::visit won't compile.
std::string OptionValueError::message() const {
    struct Visitor {
        std::string operator()(Fixed fixed) const {
            switch (fixed) {
            case Fixed::CraftForm: return "expected RECIPE_ID:BATCH_COUNT";
            case Fixed::RecipeId: return "invalid recipe ID";
            case Fixed::CraftBatch: return "invalid craft batch";
            case Fixed::CraftZero: return "recipe ID and batch count must be nonzero";
            case Fixed::MoveForm: return "expected FROM:TO:MX,MY,MZ:BUTTONS";
            case Fixed::FromTick: return "bad from tick";
            case Fixed::ToTick: return "bad to tick";
            case Fixed::MovementAxis: return "bad movement axis";
            case Fixed::MovementShape: return "movement must be MX,MY,MZ";
            case Fixed::Buttons: return "bad buttons";
            case Fixed::CutForm: return "expected TICK:X,Y,Z:RADIUS[:body]";
            case Fixed::CutTick: return "bad tick";
            case Fixed::CellCoord: return "bad cell coord";
            case Fixed::CellShape: return "cell must be X,Y,Z";
            case Fixed::CellRange: return "cell coord out of range";
            case Fixed::Radius: return "bad radius";
            case Fixed::RadiusRange: return "radius must be 0 to 256 cells";
            case Fixed::ViewDistanceRange: return "view distance must be 16 to 120 metres";
            }
            return "invalid value";
        }
        std::string operator()(const UnknownCutTarget& e) const {
            return "unknown cut target `" + e.target + "` (want `body`)";
        }
        std::string operator()(const NotMetres& e) const { return "`" + e.text + "` is not a number of metres"; }
    };
    return std::visit(Visitor{}, value);
}

// Splits at the first colon only, so "7:1:2" fails as a bad batch, not as a bad form. Zero is
// tested after both numbers parse: "0:x" reports the batch, "0:1" the zero rule.
std::expected<CraftSpec, OptionValueError> parse_craft(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return refused(Fixed::CraftForm);
    auto recipe = parse_unsigned(text.substr(0, colon), 16);
    if (!recipe)
        return refused(Fixed::RecipeId);
    auto batch = parse_unsigned(text.substr(colon + 1), 32);
    if (!batch)
        return refused(Fixed::CraftBatch);
    if (*recipe == 0 || *batch == 0)
        return refused(Fixed::CraftZero);
    return CraftSpec{static_cast<std::uint16_t>(*recipe), static_cast<std::uint32_t>(*batch)};
}

std::expected<MoveSpec, OptionValueError> parse_move(std::string_view text) {
    auto parts = split_all(text, ':');
    if (parts.size() != 4)
        return refused(Fixed::MoveForm);
    MoveSpec spec;
    auto from = parse_unsigned(parts[0], 64);
    if (!from)
        return refused(Fixed::FromTick);
    auto to = parse_unsigned(parts[1], 64);
    if (!to)
        return refused(Fixed::ToTick);
    // An empty movement field still gives one empty piece, so it is refused as a bad axis; "1,0"
    // has good axes and is refused as a bad shape.
    auto pieces = split_all(parts[2], ',');
    std::vector<float> axes;
    for (auto piece : pieces) {
        auto axis = parse_movement_axis(piece);
        // A NaN or infinite axis would poison every predicted position after it.
        if (!axis || !std::isfinite(*axis))
            return refused(Fixed::MovementAxis);
        axes.push_back(*axis);
    }
    if (axes.size() != 3)
        return refused(Fixed::MovementShape);
    auto buttons = parse_unsigned(parts[3], 32);
    if (!buttons)
        return refused(Fixed::Buttons);
    spec.from = *from;
    spec.to = *to;
    spec.movement = {axes[0], axes[1], axes[2]};
    spec.buttons = static_cast<std::uint32_t>(*buttons);
    return spec;
}

std::expected<CutSpec, OptionValueError> parse_cut(std::string_view text) {
    auto parts = split_all(text, ':');
    if (parts.size() != 3 && parts.size() != 4)
        return refused(Fixed::CutForm);
    CutSpec spec;
    auto tick = parse_unsigned(parts[0], 64);
    if (!tick)
        return refused(Fixed::CutTick);
    auto pieces = split_all(parts[1], ',');
    std::vector<std::int64_t> cell;
    for (auto piece : pieces) {
        auto coord = parse_cell_coord(piece);
        if (!coord)
            return refused(Fixed::CellCoord);
        cell.push_back(*coord);
    }
    if (cell.size() != 3)
        return refused(Fixed::CellShape);
    for (auto c : cell)
        if (c < kMinCutCell || c > kMaxCutCell)
            return refused(Fixed::CellRange);
    // Read as signed so that "-1" gets the range message, and only text that doesn't parse as an
    // int64 gets "bad radius".
    auto radius = parse_signed64(parts[2]);
    if (!radius)
        return refused(Fixed::Radius);
    if (*radius < 0 || *radius > kMaxCutRadius)
        return refused(Fixed::RadiusRange);
    // With three parts the target keeps the default that CutSpec gives it. Names match by exact
    // case, so "Body" is refused and quoted in the message.
    if (parts.size() == 4) {
        if (parts[3] == "body")
            spec.target = CutTarget::Body;
        else if (parts[3] == "terrain")
            spec.target = CutTarget::Terrain;
        else
            return std::unexpected(OptionValueError{OptionValueError::UnknownCutTarget{std::string(parts[3])}});
    }
    spec.tick = *tick;
    spec.cell = {cell[0], cell[1], cell[2]};
    spec.radius = *radius;
    return spec;
}

std::expected<ViewDistance, OptionValueError> parse_view_distance(std::string_view text) {
    auto value = parse_float32(text);
    if (!value)
        return std::unexpected(OptionValueError{OptionValueError::NotMetres{std::string(text)}});
    // Both comparisons are false for NaN, so isfinite has to catch it. The bounds themselves, 16
    // and 120, are accepted.
    if (!std::isfinite(*value) || *value < 16.0f || *value > 120.0f)
        return refused(Fixed::ViewDistanceRange);
    return ViewDistance{*value};
}

} // namespace brimlet_client
