#pragma once
// What a submitter asks of the edit pipeline, where it is aimed, and the answer the queue keeps
// for its request id.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <quarn_core/ids.hpp>
#include <quarn_sim/intent/brush.hpp>
#include <quarn_sim/intent/intent_payload.hpp>

namespace quarn_sim {

/// The submitter's word of the showcase's own requests.
inline constexpr std::uint64_t kShowcaseRequestWord = 1;
/// The submitter's word of the world's creature-remains requests.
inline constexpr std::uint64_t kCreatureRemainsRequestWord = 0x100'0000'0003;
/// The submitter's word of the world's freezing requests.
inline constexpr std::uint64_t kFreezingRequestWord = 0x100'0000'0004;
/// The submitter's word of the world's removals of bodies that fell out of it.
inline constexpr std::uint64_t kFallenBodyRequestWord = 0x100'0000'0005;
/// Set in the request id of every request the world makes itself.
inline constexpr std::uint64_t kSystemRequestBit = 0x4000'0000'0000'0000;

/// The largest split impulse magnitude, N·s: 100 m/s on a body of ten million kilograms, and
/// beyond any speed the region's single-precision motion can follow on the light bodies an edit
/// cuts loose.
inline constexpr double kSplitImpulseLimit = 1e9;

/// The push that parts an edit cuts loose get; the direction need not be a unit vector.
struct SplitImpulse {
    double magnitude = 0;
    std::array<double, 3> direction{};
    friend constexpr bool operator==(const SplitImpulse&, const SplitImpulse&) = default;
};

struct IntentRequest {
    /// Absent in every request the world builds itself.
    std::optional<SplitImpulse> impulse;
    IntentPayload payload;
    /// Carried unchanged into the commit.
    std::uint64_t request_word_a = kShowcaseRequestWord;
    quarn_core::RequestId id;
    /// 0 for the terrain, else the entity id of a body.
    std::uint64_t target_body = 0;
    Brush anchor = *Brush::create({0, 0, 0}, 0);
    friend bool operator==(const IntentRequest&, const IntentRequest&) = default;
};

/// The brick of a volume an intent is aimed at: the volume, then the brick of the anchor cell.
struct TargetKey {
    std::array<std::uint64_t, 4> words{};

    /// The key of `anchor`'s centre cell in `volume`.
    static TargetKey of(quarn_core::VolumeId volume, const Brush& anchor);
    friend constexpr auto operator<=>(const TargetKey&, const TargetKey&) = default;
};

/// The answer for one request id.
struct IntentOutcome {
    struct Accepted {
        friend constexpr bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        std::string text;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Committed {
        std::uint64_t transaction = 0;
        friend constexpr bool operator==(const Committed&, const Committed&) = default;
    };
    std::variant<Accepted, Rejected, Committed> value;

    bool is_final() const { return !std::holds_alternative<Accepted>(value); }
    friend bool operator==(const IntentOutcome&, const IntentOutcome&) = default;
};

/// Why a request was not taken.
struct SubmitError {
    struct QueueFull {
        std::uint64_t capacity = 0;
        friend constexpr bool operator==(const QueueFull&, const QueueFull&) = default;
    };
    /// Never returned by the queue, which answers a known id with its outcome instead.
    struct AlreadyAccepted {
        quarn_core::RequestId id;
        friend constexpr bool operator==(const AlreadyAccepted&, const AlreadyAccepted&) = default;
    };
    struct NoSuchBody {
        quarn_core::EntityId entity;
        friend constexpr bool operator==(const NoSuchBody&, const NoSuchBody&) = default;
    };
    // A payload the pipeline could not stage is refused at the door: staging and the commit take
    // a well-formed payload as an invariant.
    struct UnknownKind {
        std::uint16_t kind = 0;
        friend constexpr bool operator==(const UnknownKind&, const UnknownKind&) = default;
    };
    /// A door without its door description, or a replace without its replace intent.
    struct MissingDescription {
        std::uint16_t kind = 0;
        friend constexpr bool operator==(const MissingDescription&, const MissingDescription&) = default;
    };
    struct DoorTooLarge {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        friend constexpr bool operator==(const DoorTooLarge&, const DoorTooLarge&) = default;
    };
    struct ReplaceBoxCount {
        std::uint8_t count = 0;
        friend constexpr bool operator==(const ReplaceBoxCount&, const ReplaceBoxCount&) = default;
    };
    /// Boxes reaching past the cell range, or a bounding brush past i64 or the brush limit.
    struct ReplaceOutOfRange {
        friend constexpr bool operator==(const ReplaceOutOfRange&, const ReplaceOutOfRange&) = default;
    };
    /// A caller's id with the bit that marks the world's own requests.
    struct SystemRequestId {
        quarn_core::RequestId id;
        friend constexpr bool operator==(const SystemRequestId&, const SystemRequestId&) = default;
    };
    /// A split impulse with a component that is not finite, or a magnitude past kSplitImpulseLimit.
    struct ImpulseOutOfRange {
        friend constexpr bool operator==(const ImpulseOutOfRange&, const ImpulseOutOfRange&) = default;
    };
    std::variant<QueueFull, AlreadyAccepted, NoSuchBody, UnknownKind, MissingDescription, DoorTooLarge,
                 ReplaceBoxCount, ReplaceOutOfRange, SystemRequestId, ImpulseOutOfRange>
        value;

    /// "intent queue is full (256 pending)", "request id RequestId(7) was already accepted",
    /// "intent targets body EntityId(12) which does not exist", "intent kind 9 is not carve, fill,
    /// door or replace", "intent of kind 2 carries no description of its kind", "door of width 1
    /// and height 9223372036854775808 is not below 2^63 cells", "replace intent uses 9 boxes, not
    /// 1 to 8", "replace boxes do not fit the cell range and the brush limit", "request id
    /// RequestId(4611686018427387904) carries the bit of the world's own requests", "split impulse
    /// must be finite with a magnitude of at most 1000000000".
    std::string message() const;
    friend bool operator==(const SubmitError&, const SubmitError&) = default;
};

} // namespace quarn_sim

template <>
struct std::hash<quarn_sim::TargetKey> {
    std::size_t operator()(const quarn_sim::TargetKey& key) const noexcept {
        std::uint64_t h = 0xcbf2'9ce4'8422'2325ull;
        for (const std::uint64_t w : key.words)
            h = (h ^ w) * 0x100'0000'01b3ull;
        return static_cast<std::size_t>(h);
    }
};
