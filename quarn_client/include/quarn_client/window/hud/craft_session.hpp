#pragma once
// The window's inventory state and its craft cycle, kept once here: the pack's contents and their
// revision, the request-id counter shared by inventory queries and crafts, the pending craft and
// the instant of the last inventory query. The caller pushes every request it returns onto the
// shared progression queue and keeps no second copy of any of this.
//
// A craft refused for a stale inventory revision is resent once, silently, under a new request
// id, and the pending craft then waits for that id: were it to keep the first id, the resend's
// answer would never match, the book would stay locked in "Crafting…", and a second refusal could
// never show its message. A pending craft has no time-out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_protocol/progression_records.hpp>

namespace quarn_client::window::hud::book {

enum class PendingState : std::uint8_t { Sent = 0, Resent = 1, None = 2 };

struct PendingCraft {
    std::uint64_t request_id = 0;
    std::uint16_t recipe_id = 0;
    PendingState state = PendingState::None;
};

/// Inventory queries go out at most this often while the pack or the book is open.
inline constexpr std::chrono::milliseconds kInventoryPollInterval{500};

class CraftSession {
public:
    using Clock = std::chrono::steady_clock;

    /// A session whose first request id is `first_request_id` (never 0).
    explicit CraftSession(std::uint64_t first_request_id);

    const Inventory& inventory() const { return m_inventory; }
    std::uint64_t inventory_revision() const { return m_revision; }
    const PendingCraft& pending() const { return m_pending; }
    /// Whether a craft request waits for its answer.
    bool crafting() const { return m_pending.state != PendingState::None; }
    std::uint64_t next_request_id() const { return m_next_id; }

    /// The craft request of one batch of the recipe at the current revision; the craft is pending.
    quarn_protocol::ProgressionRequest begin_craft(std::uint16_t recipe_id, std::uint32_t catalog_version);

    /// Takes in a progression response: the inventory and revision are replaced, and an answer to
    /// the pending craft settles it, its outcome going into the book's outcome line. Returns the
    /// resend of a craft refused once for a stale revision.
    std::optional<quarn_protocol::ProgressionRequest> take_response(const quarn_protocol::ProgressionResponse& response,
                                                                    CraftingBook& book, const ItemCatalogue& pack);

    /// The inventory query due at `now`: at once when none was sent since opening, then at most
    /// every 0.5 s.
    std::optional<quarn_protocol::ProgressionRequest> poll(Clock::time_point now, std::uint32_t catalog_version);

    /// The pack or the book opened: the inventory is forgotten and the next poll is due at once.
    void on_open();

    /// One frame's refresh while the pack or the book is open: the latest response taken in (if
    /// one arrived), the laid items the pack no longer covers taken back, and the inventory query
    /// when due. Returns the requests to push, in order.
    std::vector<quarn_protocol::ProgressionRequest> refresh(
        const std::optional<quarn_protocol::ProgressionResponse>& latest, Clock::time_point now, CraftingBook& book,
        const ItemCatalogue& pack);

private:
    std::uint64_t take_id();

    Inventory m_inventory;
    std::uint64_t m_revision = 0;
    std::uint64_t m_next_id;
    PendingCraft m_pending;
    std::optional<Clock::time_point> m_last_query;
};

} // namespace quarn_client::window::hud::book
