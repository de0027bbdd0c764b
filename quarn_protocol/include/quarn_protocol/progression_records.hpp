#pragma once
// Inventory and crafting: the client's ProgressionRequest and the server's ProgressionResponse.

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

/// 0 InspectInventory; 1 Craft (recipe_id u16, batch_count u32).
struct ProgressionAction {
    struct InspectInventory {
        friend bool operator==(const InspectInventory&, const InspectInventory&) = default;
    };
    struct Craft {
        std::uint16_t recipe_id = 0;
        std::uint32_t batch_count = 0;
        friend bool operator==(const Craft&, const Craft&) = default;
    };
    std::variant<InspectInventory, Craft> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<ProgressionAction, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const ProgressionAction&, const ProgressionAction&) = default;
};

/// Body: request_id u64, catalog_version u32, inventory_revision u64, action.
struct ProgressionRequest {
    static constexpr WireTag kTag = WireTag::ProgressionRequest;

    std::uint64_t request_id = 0;
    std::uint32_t catalog_version = 0;
    std::uint64_t inventory_revision = 0;
    ProgressionAction action{};

    void encode_body(BodyWriter& w) const;
    static std::expected<ProgressionRequest, DecodeError> decode_body(BodyReader& r);
    /// Inconsistent on a zero request id, or a craft with a zero recipe or batch.
    Validation validate() const;
    friend bool operator==(const ProgressionRequest&, const ProgressionRequest&) = default;
};

/// Unit variants in wire index order.
enum class ProgressionRejection : std::uint8_t {
    CatalogVersion = 0,
    InventoryRevision = 1,
    UnknownRecipe = 2,
    ZeroBatch = 3,
    InsufficientItems = 4,
    Overflow = 5,
    Unavailable = 6,
    RetryableCapacity = 7,
};
inline constexpr std::uint32_t kProgressionRejectionCount = 8;

/// 0 Inventory, 1 Crafted, 2 Rejected (one ProgressionRejection).
struct ProgressionOutcome {
    struct Inventory {
        friend bool operator==(const Inventory&, const Inventory&) = default;
    };
    struct Crafted {
        friend bool operator==(const Crafted&, const Crafted&) = default;
    };
    struct Rejected {
        ProgressionRejection reason = ProgressionRejection::CatalogVersion;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    std::variant<Inventory, Crafted, Rejected> value;

    void encode_body(BodyWriter& w) const;
    static std::expected<ProgressionOutcome, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const ProgressionOutcome&, const ProgressionOutcome&) = default;
};

/// Body: item_id u16, count u32.
struct InventoryStack {
    std::uint16_t item_id = 0;
    std::uint32_t count = 0;

    void encode_body(BodyWriter& w) const {
        w.u16(item_id);
        w.u32(count);
    }
    static std::expected<InventoryStack, DecodeError> decode_body(BodyReader& r) {
        InventoryStack s;
        s.item_id = r.u16();
        s.count = r.u32();
        return r.finish(std::move(s));
    }
    friend bool operator==(const InventoryStack&, const InventoryStack&) = default;
};

/// Body: request_id u64, catalog_version u32, inventory_revision u64, outcome, inventory list of
/// InventoryStack (at most 256, sorted by item_id).
struct ProgressionResponse {
    static constexpr WireTag kTag = WireTag::ProgressionResponse;
    static constexpr std::size_t kMaxStacks = 256;

    std::uint64_t request_id = 0;
    std::uint32_t catalog_version = 0;
    std::uint64_t inventory_revision = 0;
    ProgressionOutcome outcome{};
    std::vector<InventoryStack> inventory;

    void encode_body(BodyWriter& w) const;
    static std::expected<ProgressionResponse, DecodeError> decode_body(BodyReader& r);
    /// Inconsistent on a zero identity, OutOfRange past 256 stacks, Inconsistent on unsorted,
    /// repeated, zero ids or zero counts.
    Validation validate() const;
    friend bool operator==(const ProgressionResponse&, const ProgressionResponse&) = default;
};

} // namespace quarn_protocol
