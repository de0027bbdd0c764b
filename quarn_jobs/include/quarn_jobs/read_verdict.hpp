#pragma once
// The answer of the read-token check: whether everything a token set records still holds.

#include <cstdint>
#include <variant>

#include <quarn_core/ids.hpp>

namespace quarn_jobs {

/// The first token that no longer holds. States are coded 0 resident, 1 absent, 2 failed; the
/// found revision means something only when the found state is resident.
struct TokenChange {
    std::uint64_t recorded_revision = 0;
    std::uint64_t found_state = 0;
    std::uint64_t found_revision = 0;
    quarn_core::VolumeId owner;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    friend constexpr bool operator==(const TokenChange&, const TokenChange&) = default;
};

/// Codes 0..5 are the variant indices.
struct ReadVerdict {
    struct ResidentChanged {
        TokenChange change;
        friend constexpr bool operator==(const ResidentChanged&, const ResidentChanged&) = default;
    };
    struct AbsentChanged {
        TokenChange change;
        friend constexpr bool operator==(const AbsentChanged&, const AbsentChanged&) = default;
    };
    struct FailedChanged {
        TokenChange change;
        friend constexpr bool operator==(const FailedChanged&, const FailedChanged&) = default;
    };
    struct Valid {
        friend constexpr bool operator==(const Valid&, const Valid&) = default;
    };
    struct WorldStampChanged {
        std::uint64_t recorded = 0;
        std::uint64_t current = 0;
        friend constexpr bool operator==(const WorldStampChanged&, const WorldStampChanged&) = default;
    };
    struct TopologyEpochChanged {
        std::uint64_t recorded = 0;
        std::uint64_t current = 0;
        friend constexpr bool operator==(const TopologyEpochChanged&, const TopologyEpochChanged&) = default;
    };

    std::variant<ResidentChanged, AbsentChanged, FailedChanged, Valid, WorldStampChanged, TopologyEpochChanged>
        value;

    std::uint8_t code() const { return static_cast<std::uint8_t>(value.index()); }
    bool is_valid() const { return std::holds_alternative<Valid>(value); }
    friend constexpr bool operator==(const ReadVerdict&, const ReadVerdict&) = default;
};

} // namespace quarn_jobs
