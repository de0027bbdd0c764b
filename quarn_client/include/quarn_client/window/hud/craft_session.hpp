#pragma once
// The window's inventory state and its craft cycle, kept once here: the pack's contents and their
// revision, the request-id counter shared by inventory queries and crafts, the pending craft and
// the instant of the last inventory query. The caller pushes every request it returns onto the
// shared progression queue and keeps no second copy of any of this.
//
// A craft refused for a stale inventory revision is resent once, silently, under a new request
// id, and the pending craft then waits for that id: were it to keep the first id, the resend's
// answer would never match, the book would stay locked in "Crafting…", and a second refusal could
// never show its message.
//
// Answers come through the shared state, where an answer to a craft keeps a place of its own and
// only plain inventory answers replace one another, so a frame takes every craft answer in arrival
// order. A pending craft waits for its answer however long it takes, and no second craft goes out
// meanwhile: asking again or giving up would report a craft the server made as failed, and a
// player who believes it crafts twice. An answer that came while both panels were shut is kept
// through the next opening, which forgets everything else it finds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

    /// The pack or the book opened over the responses nobody took while both were shut: the
    /// inventory is forgotten, the next poll is due at once, and only the answers to the pending
    /// craft are kept, for the next refresh to take first.
    void on_open(std::vector<quarn_protocol::ProgressionResponse> untaken = {});

    /// One frame's refresh while the pack or the book is open: the answers kept through the
    /// opening and the responses that arrived taken in in arrival order, the laid items the pack no
    /// longer covers taken back, and the inventory query when due. Returns the requests to push,
    /// in order.
    std::vector<quarn_protocol::ProgressionRequest> refresh(
        std::span<const quarn_protocol::ProgressionResponse> arrived, Clock::time_point now, CraftingBook& book,
        const ItemCatalogue& pack);

private:
    std::uint64_t take_id();

    Inventory m_inventory;
    std::uint64_t m_revision = 0;
    std::uint64_t m_next_id;
    PendingCraft m_pending;
    std::vector<quarn_protocol::ProgressionResponse> m_kept;
    std::optional<Clock::time_point> m_last_query;
};

} // namespace quarn_client::window::hud::book
