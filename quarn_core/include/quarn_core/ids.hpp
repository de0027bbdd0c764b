#pragma once
// Identifier types shared by every library: distinct wrappers around one unsigned integer,
// compared and hashed by value.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <fmt/format.h>

#include <quarn_core/numeric.hpp>

namespace quarn_core {

/// The failure of making or allocating an identifier.
enum class IdError { Reserved, Exhausted };

/// "id value zero is reserved" / "id space exhausted".
std::string to_string(IdError error);

/// A non-zero entity identifier.
class EntityId {
public:
    /// Fails with IdError::Reserved for 0.
    static std::expected<EntityId, IdError> create(std::uint64_t value) {
        if (value == 0)
            return std::unexpected(IdError::Reserved);
        return EntityId(value);
    }
    constexpr std::uint64_t value() const { return m_value; }
    friend constexpr auto operator<=>(EntityId, EntityId) = default;

private:
    constexpr explicit EntityId(std::uint64_t value) : m_value(value) {}
    std::uint64_t m_value;
};

/// The identifier of a volume; text form VolumeId(N).
struct VolumeId {
    std::uint64_t value = 0;
    friend constexpr auto operator<=>(VolumeId, VolumeId) = default;
};

/// A request identifier; ids the simulation makes for itself have bit 62 set.
struct RequestId {
    std::uint64_t value = 0;
    static constexpr std::uint64_t kSimulationBit = std::uint64_t{1} << 62;
    friend constexpr auto operator<=>(RequestId, RequestId) = default;
};

/// A strictly increasing journal sequence.
struct JournalSeq {
    std::uint64_t value = 0;
    friend constexpr auto operator<=>(JournalSeq, JournalSeq) = default;
};

std::string to_string(EntityId id);   // EntityId(N)
std::string to_string(VolumeId id);   // VolumeId(N)
std::string to_string(RequestId id);  // RequestId(N)

/// A world identifier as 32 lowercase hex digits, zero-padded.
std::string world_id_hex(u128 world_id);

} // namespace quarn_core

template <>
struct std::hash<quarn_core::VolumeId> {
    std::size_t operator()(quarn_core::VolumeId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};
template <>
struct std::hash<quarn_core::EntityId> {
    std::size_t operator()(quarn_core::EntityId id) const noexcept { return std::hash<std::uint64_t>{}(id.value()); }
};
template <>
struct std::hash<quarn_core::RequestId> {
    std::size_t operator()(quarn_core::RequestId id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

template <>
struct fmt::formatter<quarn_core::VolumeId> : fmt::formatter<std::string> {
    auto format(quarn_core::VolumeId id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(quarn_core::to_string(id), ctx);
    }
};
template <>
struct fmt::formatter<quarn_core::EntityId> : fmt::formatter<std::string> {
    auto format(quarn_core::EntityId id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(quarn_core::to_string(id), ctx);
    }
};
template <>
struct fmt::formatter<quarn_core::RequestId> : fmt::formatter<std::string> {
    auto format(quarn_core::RequestId id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(quarn_core::to_string(id), ctx);
    }
};
