#pragma once
// Administrative world commands (AdminRequest, answered by AdminStatus) and the control-stream
// liveness probe (ControlProbe, echoed by the client).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <quarn_protocol/weather.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// Wire index order; plain snow is Snow with Medium.
enum class SnowIntensity : std::uint8_t { Light = 0, Medium = 1, Heavy = 2 };
inline constexpr std::uint32_t kSnowIntensityCount = 3;

/// Variants in wire index order.
struct AdminCommand {
    /// Rebuild terrain, water and bodies from the scene.
    struct ResetWorld {
        friend bool operator==(const ResetWorld&, const ResetWorld&) = default;
    };
    /// 0 off, 1 normal, 2 fast, 3 max (range left to the server).
    struct SetSpringLevel {
        std::uint8_t level = 0;
        friend bool operator==(const SetSpringLevel&, const SetSpringLevel&) = default;
    };
    struct SetDamGate {
        bool open = false;
        friend bool operator==(const SetDamGate&, const SetDamGate&) = default;
    };
    /// The player's feet, in millimetres.
    struct Land {
        std::array<std::int64_t, 3> position_mm{};
        friend bool operator==(const Land&, const Land&) = default;
    };
    /// No kind returns to automatic weather.
    struct SetWeather {
        std::optional<WeatherKind> kind;
        std::optional<SnowIntensity> intensity;
        friend bool operator==(const SetWeather&, const SetWeather&) = default;
    };
    /// 0 spring, 1 summer, 2 autumn, 3 winter (range left to the server).
    struct SetSeason {
        std::uint8_t season = 0;
        friend bool operator==(const SetSeason&, const SetSeason&) = default;
    };
    std::variant<ResetWorld, SetSpringLevel, SetDamGate, Land, SetWeather, SetSeason> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<AdminCommand, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const AdminCommand&, const AdminCommand&) = default;
};

/// Body: request_id u64, command AdminCommand. No rules beyond decoding.
struct AdminRequest {
    static constexpr WireTag kTag = WireTag::AdminRequest;

    std::uint64_t request_id = 0;
    AdminCommand command{};

    void encode_body(BodyWriter& w) const {
        w.u64(request_id);
        w.record(command);
    }
    static std::expected<AdminRequest, DecodeError> decode_body(BodyReader& r) {
        AdminRequest a;
        a.request_id = r.u64();
        a.command = r.record<AdminCommand>();
        return r.finish(std::move(a));
    }
    friend bool operator==(const AdminRequest&, const AdminRequest&) = default;
};

/// Body: request_id u64, accepted bool, message text (at most 512 bytes).
struct AdminStatus {
    static constexpr WireTag kTag = WireTag::AdminStatus;
    static constexpr std::size_t kMaxMessageBytes = 512;

    std::uint64_t request_id = 0;
    bool accepted = false;
    std::string message;

    void encode_body(BodyWriter& w) const {
        w.u64(request_id);
        w.boolean(accepted);
        w.text(message);
    }
    static std::expected<AdminStatus, DecodeError> decode_body(BodyReader& r) {
        AdminStatus s;
        s.request_id = r.u64();
        s.accepted = r.boolean();
        s.message = r.text();
        return r.finish(std::move(s));
    }
    /// Limit (EncodedBytes form, "AdminStatus.message", 512) on a longer message.
    Validation validate() const {
        if (message.size() > kMaxMessageBytes)
            return std::unexpected(
                RecordValidationError::encoded_bytes("AdminStatus.message", message.size(), kMaxMessageBytes));
        return {};
    }
    friend bool operator==(const AdminStatus&, const AdminStatus&) = default;
};

/// Body: probe_id u64, reply bool. A probe (reply false) is echoed with reply true.
struct ControlProbe {
    static constexpr WireTag kTag = WireTag::ControlProbe;

    std::uint64_t probe_id = 0;
    bool reply = false;

    void encode_body(BodyWriter& w) const {
        w.u64(probe_id);
        w.boolean(reply);
    }
    static std::expected<ControlProbe, DecodeError> decode_body(BodyReader& r) {
        ControlProbe p;
        p.probe_id = r.u64();
        p.reply = r.boolean();
        return r.finish(std::move(p));
    }
    friend bool operator==(const ControlProbe&, const ControlProbe&) = default;
};

} // namespace quarn_protocol
