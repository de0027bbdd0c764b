#pragma once
// The --cuts-file script: a JSON array of cuts, each an object {"tick", "cell": [x, y, z],
// "radius", "target"?, "entity"?} or the same values as an array of three to five elements.
// Error texts and their line/column positions are fixed, because harness scripts match on them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brimlet_client/option_values.hpp>

namespace brimlet_client {

struct CutFileEntry {
    std::uint64_t tick = 0;
    std::array<std::int64_t, 3> cell{};
    std::int64_t radius = 0;
    CutTarget target = CutTarget::Terrain;
    std::optional<std::uint64_t> entity; ///< accepted, never used
};

/// The most a cuts file may hold: far beyond any script, short of what could exhaust memory.
inline constexpr std::uint64_t kCutsFileByteLimit = 64ull << 20;

/// A cuts file that gives no cuts.
struct CutsFileError {
    /// The open or read failed, or the path is not a regular file; the system's text.
    struct Read {
        std::string reason;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct TooLarge {
        std::uint64_t limit = kCutsFileByteLimit;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct NotUtf8 {
        friend bool operator==(const NotUtf8&, const NotUtf8&) = default;
    };
    /// The document's syntax or values: the reader's message followed by " at line L column C".
    struct Json {
        std::string reason;
        friend bool operator==(const Json&, const Json&) = default;
    };

    std::variant<Read, TooLarge, NotUtf8, Json> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The system's text, "file is larger than 67108864 bytes", "stream did not contain valid
    /// UTF-8", or the reader's positioned message.
    std::string message() const;
    friend bool operator==(const CutsFileError&, const CutsFileError&) = default;
};

/// Parses the document. Errors: Json, for syntax errors and for what parse_cut refuses: a radius
/// outside 0..=256 and a cell coordinate whose action anchor (cell * 256 + 128) would not fit.
std::expected<std::vector<CutFileEntry>, CutsFileError> parse_cuts_json(std::string_view text);

/// Drops `entity`; keeps file order.
std::vector<CutSpec> cuts_file_entries_to_cuts(const std::vector<CutFileEntry>& entries);

/// Reads (a regular file of at most kCutsFileByteLimit bytes) and parses the file. Errors: Read
/// (the operating system's text, or "not a regular file"), TooLarge, NotUtf8, or parse_cuts_json's
/// Json.
std::expected<std::vector<CutSpec>, CutsFileError> read_cuts_file(const std::filesystem::path& path);

/// The cuts of the file, or none after printing "brimlet-client: --cuts-file <path>: <error>" on
/// standard error. Never fails towards the caller: the run goes on without the file's cuts.
std::vector<CutSpec> load_cuts_file(const std::filesystem::path& path);

} // namespace brimlet_client
