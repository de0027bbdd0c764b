#pragma once
// The one error of the voxel asset reader, its payload validators and the clip sampler: a file
// that breaks a rule of the format. Each case carries exactly its numbers; a broken rule that
// has none carries its fixed text.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <quarn_core/zstd.hpp>

namespace quarn_asset {

struct AssetError {
    /// A rule with no number in its text ("truncated payload", "voxel runs overlap", ...). The
    /// text is a string literal of the reader.
    struct Rule {
        const char* text = "";
        friend bool operator==(const Rule& a, const Rule& b) { return std::string_view(a.text) == b.text; }
    };
    /// A declared count whose records cannot fit in the bytes left; `label` is a literal.
    struct CountOverPayload {
        const char* label = "";
        friend bool operator==(const CountOverPayload& a, const CountOverPayload& b) {
            return std::string_view(a.label) == b.label;
        }
    };
    struct MajorVersion {
        std::uint16_t major = 0;
        friend bool operator==(const MajorVersion&, const MajorVersion&) = default;
    };
    struct UnsupportedCodec {
        std::uint8_t codec = 0;
        friend bool operator==(const UnsupportedCodec&, const UnsupportedCodec&) = default;
    };
    struct Zstd {
        quarn_core::ZstdError error;
        friend bool operator==(const Zstd&, const Zstd&) = default;
    };
    struct DuplicateChunk {
        std::array<std::uint8_t, 4> fourcc{};
        friend bool operator==(const DuplicateChunk&, const DuplicateChunk&) = default;
    };
    struct UnknownChunk {
        std::array<std::uint8_t, 4> fourcc{};
        friend bool operator==(const UnknownChunk&, const UnknownChunk&) = default;
    };
    struct UnknownLoopMode {
        std::uint8_t mode = 0;
        friend bool operator==(const UnknownLoopMode&, const UnknownLoopMode&) = default;
    };
    struct UnknownInterpolation {
        std::uint8_t interpolation = 0;
        friend bool operator==(const UnknownInterpolation&, const UnknownInterpolation&) = default;
    };
    /// The sampler was asked for a clip the asset does not have.
    struct ClipNotFound {
        std::string name;
        friend bool operator==(const ClipNotFound&, const ClipNotFound&) = default;
    };

    std::variant<Rule, CountOverPayload, MajorVersion, UnsupportedCodec, Zstd, DuplicateChunk, UnknownChunk,
                 UnknownLoopMode, UnknownInterpolation, ClipNotFound>
        value;

    /// A broken rule with its fixed text.
    static AssetError rule(const char* text) { return {Rule{text}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The bare message, without the display prefix: "truncated payload", "ANIM clips count
    /// exceeds remaining payload", "major version 2 is unsupported", "clip run not found", ...
    std::string text() const;
    /// "invalid QNVX asset: " and the message.
    std::string message() const { return "invalid QNVX asset: " + text(); }

    friend bool operator==(const AssetError&, const AssetError&) = default;
};

} // namespace quarn_asset
