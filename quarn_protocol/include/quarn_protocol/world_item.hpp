#pragma once
// Items lying in the world that appeared, changed or went away (wire tag 30, server to client).
// Bodies, compact encoding, in this order:
//   WorldItemUpdate: u16 schema, list of WorldItem items, list of u64 removed
//   WorldItem:       u64 id, u16 item, 3 × f64 position, f32 facing, optional f32 fuel

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Items and removed ids of one update together.
inline constexpr std::size_t kWorldItemUpdateMaxEntries = 1024;

struct WorldItem {
    std::uint64_t id = 0;
    std::uint16_t item = 0; ///< item kind of the content's catalogue
    std::array<double, 3> position{};
    float facing = 0.0f;
    std::optional<float> fuel; ///< remaining fuel of a lit fire

    void encode_body(BodyWriter& w) const;
    static std::expected<WorldItem, DecodeError> decode_body(BodyReader& r);

    friend bool operator==(const WorldItem&, const WorldItem&) = default;
};

struct WorldItemUpdate {
    static constexpr WireTag kTag = WireTag::WorldItemUpdate;

    std::uint16_t schema = SCHEMA_VERSION;
    std::vector<WorldItem> items;
    std::vector<std::uint64_t> removed;

    void encode_body(BodyWriter& w) const;
    static std::expected<WorldItemUpdate, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "unsupported world item schema", "invalid world item"; OutOfRange for
    /// "WorldItemUpdate" ("too many items in one update").
    Validation validate() const;

    friend bool operator==(const WorldItemUpdate&, const WorldItemUpdate&) = default;
};

} // namespace quarn_protocol
