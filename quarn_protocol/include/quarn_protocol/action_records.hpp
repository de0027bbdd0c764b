#pragma once
// Actions on the world travel reliably: the client's ActionRequest and the server's ActionStatus.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Variant index order on the wire.
enum class ActionKind : std::uint8_t { Use = 0, Place = 1, Interact = 2, UseItem = 3 };
inline constexpr std::uint32_t kActionKindCount = 4;

/// Tool codes the client uses.
inline constexpr std::uint16_t kToolAdminHammer = 0;
inline constexpr std::uint16_t kToolTorch = 4;
inline constexpr std::uint16_t kToolHand = 5;

/// 0 Terrain (no fields), 1 Body (non-zero EntityId of a detached body).
struct ActionTarget {
    struct Terrain {
        friend bool operator==(const Terrain&, const Terrain&) = default;
    };
    struct Body {
        std::uint64_t entity = 1;
        friend bool operator==(const Body&, const Body&) = default;
    };
    std::variant<Terrain, Body> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<ActionTarget, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

/// The affected sphere, in 1/256 of a cell: centre three i64, radius i64 in 0..=65536. A radius
/// outside that range is refused by the body codec itself.
struct ActionBrush {
    static constexpr std::int64_t kMaxRadius = 65536;
    std::array<std::int64_t, 3> centre{};
    std::int64_t radius = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<ActionBrush, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const ActionBrush&, const ActionBrush&) = default;
};

/// Body: request_id u64, sequence u64, kind enum ActionKind, tool u16, aim_origin_m [f64; 3],
/// aim_dir [f32; 3], target ActionTarget, brush ActionBrush.
struct ActionRequest {
    static constexpr WireTag kTag = WireTag::ActionRequest;

    std::uint64_t request_id = 0;
    std::uint64_t sequence = 0;
    ActionKind kind = ActionKind::Use;
    std::uint16_t tool = 0;
    std::array<double, 3> aim_origin_m{};
    std::array<float, 3> aim_dir{0.0f, 0.0f, 1.0f};
    ActionTarget target{};
    ActionBrush brush{};

    void encode_body(BodyWriter& w) const;
    static std::expected<ActionRequest, DecodeError> decode_body(BodyReader& r);
    /// NotFinite on aim_origin_m or aim_dir; OutOfRange on an all-zero aim_dir.
    Validation validate() const;
    friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

/// The request id of an encoded ActionRequest record (header and body) whose later fields may not
/// decode or validate, so a refusal can still answer it; none when the frame is no ActionRequest
/// or ends before its id.
std::optional<std::uint64_t> action_request_id(std::span<const std::uint8_t> record);

/// 0 Accepted; 1 Rejected (reason, at most 1024 bytes); 2 Committed (non-zero change id).
struct ActionOutcome {
    static constexpr std::size_t kMaxReasonBytes = 1024;
    struct Accepted {
        friend bool operator==(const Accepted&, const Accepted&) = default;
    };
    struct Rejected {
        std::string reason;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    struct Committed {
        std::uint64_t id = 1;
        friend bool operator==(const Committed&, const Committed&) = default;
    };
    std::variant<Accepted, Rejected, Committed> value;

    /// A rejection whose reason asks for the same request again later.
    bool is_retryable_rejection() const;

    void encode_body(BodyWriter& w) const;
    static std::expected<ActionOutcome, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;
};

/// Body: request_id u64, outcome ActionOutcome.
struct ActionStatus {
    static constexpr WireTag kTag = WireTag::ActionStatus;

    std::uint64_t request_id = 0;
    ActionOutcome outcome{};

    void encode_body(BodyWriter& w) const;
    static std::expected<ActionStatus, DecodeError> decode_body(BodyReader& r);
    /// Limit (Count form, "ActionStatus.reason", 1024) on a longer rejection reason.
    Validation validate() const;
    friend bool operator==(const ActionStatus&, const ActionStatus&) = default;
};

} // namespace quarn_protocol
