/*
 * Keeps the client's side of crafting in step with the answers it gets: it numbers requests,
 * remembers one pending craft, and holds the latest inventory and revision. It sends nothing
 * itself; requests are returned to the caller. refresh applies the responses first, then corrects
 * the book's laid items, then polls for a new inventory.
 */
#include <quarn_client/window/hud/craft_session.hpp>

#include <iterator>
#include <utility>

#include <quarn_core/expect.hpp>

namespace quarn_client::window::hud::book {

using quarn_protocol::ProgressionAction;
using quarn_protocol::ProgressionOutcome;
using quarn_protocol::ProgressionRejection;
using quarn_protocol::ProgressionRequest;

CraftSession::CraftSession(std::uint64_t first_request_id) : m_next_id(first_request_id) {
    QUARN_EXPECT(first_request_id != 0, "request ids start above 0");
}

std::uint64_t CraftSession::take_id() { return m_next_id++; }

// Replaces whatever craft was pending, so a late answer to an earlier one no longer matches and
// only updates the inventory. The request carries the last revision seen.
ProgressionRequest CraftSession::begin_craft(std::uint16_t recipe_id, std::uint32_t catalog_version) {
    const std::uint64_t id = take_id();
    m_pending = {id, recipe_id, PendingState::Sent};
    return {id, catalog_version, m_revision, ProgressionAction{ProgressionAction::Craft{recipe_id, 1}}};
}

std::optional<ProgressionRequest> CraftSession::take_response(const quarn_protocol::ProgressionResponse& response,
                                                              CraftingBook& book, const ItemCatalogue& pack) {
    // Done before the id check, because answers to polls also carry the inventory although they
    // match no pending craft.
    m_inventory = response.inventory;
    m_revision = response.inventory_revision;
    if (m_pending.state == PendingState::None || response.request_id != m_pending.request_id)
        return std::nullopt;
    const auto& outcome = response.outcome.value;
    if (std::holds_alternative<ProgressionOutcome::Crafted>(outcome)) {
        m_pending.state = PendingState::None;
        book.outcome_message(CraftMade{m_pending.recipe_id}, pack);
        return std::nullopt;
    }
    if (const auto* rejected = std::get_if<ProgressionOutcome::Rejected>(&outcome)) {
        // A stale revision is retried once, with a new id and the revision just received, and the
        // book hears nothing yet. The Resent state stops a loop: a second such rejection is
        // reported.
        if (rejected->reason == ProgressionRejection::InventoryRevision && m_pending.state == PendingState::Sent) {
            const std::uint64_t id = take_id();
            m_pending.request_id = id;
            m_pending.state = PendingState::Resent;
            return ProgressionRequest{id, response.catalog_version, response.inventory_revision,
                                      ProgressionAction{ProgressionAction::Craft{m_pending.recipe_id, 1}}};
        }
        m_pending.state = PendingState::None;
        book.outcome_message(rejected->reason, pack);
        return std::nullopt;
    }
    // An inventory answer to a craft request means the craft did not happen.
    m_pending.state = PendingState::None;
    book.outcome_message(ProgressionRejection::Unavailable, pack);
    return std::nullopt;
}

// With no earlier query it asks at once; after that it stays silent until the interval has passed.
std::optional<ProgressionRequest> CraftSession::poll(Clock::time_point now, std::uint32_t catalog_version) {
    if (m_last_query && now - *m_last_query < kInventoryPollInterval)
        return std::nullopt;
    m_last_query = now;
    return ProgressionRequest{take_id(), catalog_version, 0, ProgressionAction{ProgressionAction::InspectInventory{}}};
}

// Clearing the query time makes the next refresh poll at once. Of the untaken responses only the
// pending craft's answer is kept; it waits for refresh, which has the book to report to.
void CraftSession::on_open(std::vector<quarn_protocol::ProgressionResponse> untaken) {
    m_inventory.reset();
    m_last_query.reset();
    std::erase_if(untaken, [&](const quarn_protocol::ProgressionResponse& r) {
        return m_pending.state == PendingState::None || r.request_id != m_pending.request_id;
    });
    m_kept.insert(m_kept.end(), std::make_move_iterator(untaken.begin()), std::make_move_iterator(untaken.end()));
}

std::vector<ProgressionRequest> CraftSession::refresh(std::span<const quarn_protocol::ProgressionResponse> arrived,
                                                     Clock::time_point now, CraftingBook& book,
                                                     const ItemCatalogue& pack) {
    std::vector<ProgressionRequest> out;
    // Kept answers go before new ones, so the newest inventory is applied last. The exchange
    // empties the store, so none is handled twice.
    for (const auto& response : std::exchange(m_kept, {}))
        if (auto resend = take_response(response, book, pack))
            out.push_back(*resend);
    for (const auto& response : arrived)
        if (auto resend = take_response(response, book, pack))
            out.push_back(*resend);
    book.mark_available(pack, m_inventory);
    if (auto query = poll(now, pack.catalog_version()))
        out.push_back(*query);
    return out;
}

} // namespace quarn_client::window::hud::book
