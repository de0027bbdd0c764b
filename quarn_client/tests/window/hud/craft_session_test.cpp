/*
 * Checks the session that turns craft clicks and inventory polling into numbered requests and
 * settles them from the server's answers. A request takes the next id from one counter, and a
 * craft's id stays pending until an answer with that id arrives. Any answer handed to
 * take_response updates the inventory and its revision, but only the pending one changes the
 * book's outcome line. A craft refused for a stale revision is sent once more under a new id.
 * refresh joins these steps for a frame, and on_open starts a new viewing of the inventory.
 */
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/craft_session.hpp>
#include <quarn_client/window/hud/fake_catalogue.hpp>

namespace {

using namespace quarn_client::window::hud::book;
using quarn_protocol::InventoryStack;
using quarn_protocol::ProgressionAction;
using quarn_protocol::ProgressionOutcome;
using quarn_protocol::ProgressionRejection;
using quarn_protocol::ProgressionRequest;
using quarn_protocol::ProgressionResponse;
using namespace std::chrono_literals;
using quarn_client::window::hud::Rect;

// Starting away from 0 and 1 makes it plain which ids came from the session's counter and which
// were made up by a test.
constexpr std::uint64_t kSessionFirstId = 40;
constexpr std::uint16_t kSessionRecipe = 3;

// Holds a catalogue with a single blueprint, the book and a session. gtest builds a new fixture
// for each test, so ids start at 40 again. The blueprint has no slots and makes one of item 6,
// which is where the line "Made 1 Fire pit" comes from.
struct CraftSessionFixture : ::testing::Test {
    quarn_client::window::hud::FakeCatalogue pack;
    CraftingBook book;
    CraftSession session{kSessionFirstId};

    CraftSessionFixture() {
        quarn_client::Blueprint b;
        b.output = {6, 1};
        b.recipe_id = kSessionRecipe;
        pack.book = {b};
        pack.names = {{6, "Fire pit"}};
    }
    // Builds a server answer with catalogue version 5 while the tests send version 2. A request
    // that carries 5 must therefore have taken it from an answer. The inventory is filled in for
    // refusals as well.
    static ProgressionResponse answer(std::uint64_t id, ProgressionOutcome outcome, std::uint64_t revision = 9) {
        ProgressionResponse r;
        r.request_id = id;
        r.catalog_version = 5;
        r.inventory_revision = revision;
        r.outcome = outcome;
        r.inventory = {{1, 4}, {2, 7}};
        return r;
    }
    static ProgressionOutcome rejected(ProgressionRejection reason) {
        return {ProgressionOutcome::Rejected{reason}};
    }
};

TEST_F(CraftSessionFixture, CraftRequestCarriesRecipeRevisionAndVersion) {
    // No request with id 1 is pending, so this answer serves only to set the inventory revision to
    // 17.
    session.take_response(answer(1, {ProgressionOutcome::Inventory{}}, 17), book, pack);
    const ProgressionRequest r = session.begin_craft(kSessionRecipe, 2);
    // The revision 17 comes from the last answer, but the version is the 2 passed to begin_craft,
    // not the answer's 5.
    EXPECT_EQ(r, (ProgressionRequest{kSessionFirstId, 2, 17, {ProgressionAction::Craft{kSessionRecipe, 1}}}));
    EXPECT_TRUE(r.validate().has_value());
    EXPECT_EQ(session.pending().state, PendingState::Sent);
    EXPECT_EQ(session.pending().request_id, kSessionFirstId);
    EXPECT_TRUE(session.crafting());
    EXPECT_EQ(session.next_request_id(), kSessionFirstId + 1);
}

// (pending state, response) → (request sent, state afterwards, outcome line)
TEST_F(CraftSessionFixture, AnswersToThePendingCraft) {
    struct Case {
        std::string what;
        ProgressionOutcome outcome;
        bool resent;
        PendingState state;
        std::optional<std::string> text;
    };
    // Only the stale revision leads to a second request and leaves the outcome line alone. The
    // other refusals end the craft with a message. An inventory listing under the craft's own id
    // does not say that anything was made, so it ends the craft as a failure too.
    const std::vector<Case> cases{
        {"crafted", {ProgressionOutcome::Crafted{}}, false, PendingState::None, "Made 1 Fire pit"},
        {"stale revision", rejected(ProgressionRejection::InventoryRevision), true, PendingState::Resent, "Crafting…"},
        {"old catalogue", rejected(ProgressionRejection::CatalogVersion), false, PendingState::None,
         "This blueprint is out of date"},
        {"too few", rejected(ProgressionRejection::InsufficientItems), false, PendingState::None,
         "Not enough materials"},
        {"unavailable", rejected(ProgressionRejection::Unavailable), false, PendingState::None,
         "Couldn't craft that, try again"},
        {"inventory answer", {ProgressionOutcome::Inventory{}}, false, PendingState::None,
         "Couldn't craft that, try again"},
    };
    for (const Case& c : cases) {
        // Each row gets its own session, since a row may leave a craft pending. The book is
        // shared, so its outcome line is put back first.
        CraftSession s{kSessionFirstId};
        book.outcome = "Crafting…";
        const ProgressionRequest sent = s.begin_craft(kSessionRecipe, 2);
        auto resend = s.take_response(answer(sent.request_id, c.outcome), book, pack);
        EXPECT_EQ(resend.has_value(), c.resent) << c.what;
        EXPECT_EQ(s.pending().state, c.state) << c.what;
        EXPECT_EQ(book.outcome, c.text) << c.what;
        // The answer's inventory and revision are taken over in every row, refusals included.
        EXPECT_EQ(s.inventory(), (Inventory{std::vector<InventoryStack>{{1, 4}, {2, 7}}})) << c.what;
        EXPECT_EQ(s.inventory_revision(), 9u) << c.what;
    }
}

TEST_F(CraftSessionFixture, StaleRevisionIsResentOnceUnderANewIdThatItsAnswerMatches) {
    book.outcome = "Crafting…";
    const ProgressionRequest first = session.begin_craft(kSessionRecipe, 2);
    auto resend = session.take_response(answer(first.request_id, rejected(ProgressionRejection::InventoryRevision), 12),
                                        book, pack);
    ASSERT_TRUE(resend.has_value());
    // The resend takes everything fresh: id 41 instead of 40, and version 5 and revision 12 from
    // the refusal. Only the recipe and its count stay as they were.
    EXPECT_EQ(*resend, (ProgressionRequest{first.request_id + 1, 5, 12, {ProgressionAction::Craft{kSessionRecipe, 1}}}));
    EXPECT_TRUE(resend->validate().has_value());
    // From here on the session waits for id 41, so an answer to id 40 no longer matches.
    EXPECT_EQ(session.pending().request_id, resend->request_id);
    EXPECT_EQ(book.outcome, std::optional<std::string>("Crafting…"));

    // A late answer to the first id only updates the inventory.
    EXPECT_FALSE(session.take_response(answer(first.request_id, {ProgressionOutcome::Crafted{}}), book, pack));
    EXPECT_EQ(session.pending().state, PendingState::Resent);

    // A second stale refusal is shown, not retried.
    EXPECT_FALSE(session.take_response(answer(resend->request_id, rejected(ProgressionRejection::InventoryRevision)),
                                       book, pack));
    // A craft already in the Resent state gets no third request, which bounds one click to two
    // requests.
    EXPECT_EQ(session.pending().state, PendingState::None);
    EXPECT_EQ(book.outcome, std::optional<std::string>("Couldn't craft that, try again"));
    EXPECT_FALSE(session.crafting());
}

TEST_F(CraftSessionFixture, ResentCraftSettlesWhenItsAnswerArrives) {
    const ProgressionRequest first = session.begin_craft(kSessionRecipe, 2);
    auto resend =
        session.take_response(answer(first.request_id, rejected(ProgressionRejection::InventoryRevision)), book, pack);
    // Guards the dereference of resend in the next step.
    ASSERT_TRUE(resend.has_value());
    EXPECT_FALSE(session.take_response(answer(resend->request_id, {ProgressionOutcome::Crafted{}}), book, pack));
    EXPECT_EQ(session.pending().state, PendingState::None);
    EXPECT_EQ(book.outcome, std::optional<std::string>("Made 1 Fire pit"));
}

TEST_F(CraftSessionFixture, OtherIdsOnlyUpdateTheInventory) {
    book.outcome = "Crafting…";
    const ProgressionRequest sent = session.begin_craft(kSessionRecipe, 2);
    // Id 47 belongs to no request of this session. Its revision 30 and inventory are taken, but
    // its Crafted outcome must not settle the craft waiting under id 40.
    EXPECT_FALSE(session.take_response(answer(sent.request_id + 7, {ProgressionOutcome::Crafted{}}, 30), book, pack));
    EXPECT_EQ(session.pending().state, PendingState::Sent);
    EXPECT_EQ(session.inventory_revision(), 30u);
    ASSERT_TRUE(session.inventory().has_value());
    EXPECT_EQ(book.outcome, std::optional<std::string>("Crafting…"));
    // Without a pending craft nothing is settled either.
    CraftSession idle{kSessionFirstId};
    // The id equals the one this session would hand out next. With nothing pending even that
    // settles nothing, so the book's line stays as it was.
    EXPECT_FALSE(idle.take_response(answer(kSessionFirstId, {ProgressionOutcome::Crafted{}}), book, pack));
    EXPECT_EQ(book.outcome, std::optional<std::string>("Crafting…"));
}

// The interval runs from the last query that was sent, not from the last call. Queries go out at
// 0, 500 and 1000 ms, while the call at 900 ms comes only 400 ms after the one before and yields
// nothing.
TEST_F(CraftSessionFixture, PollAtOnceThenHalfASecondApart) {
    const CraftSession::Clock::time_point t0{10s};
    struct Step {
        std::chrono::milliseconds at;
        bool sent;
    };
    std::uint64_t expected_id = kSessionFirstId;
    for (const Step& step : {Step{0ms, true}, Step{1ms, false}, Step{499ms, false}, Step{500ms, true},
                             Step{900ms, false}, Step{1000ms, true}}) {
        auto query = session.poll(t0 + step.at, 2);
        ASSERT_EQ(query.has_value(), step.sent) << step.at.count();
        if (query) {
            // The expected id moves on only when a query was sent, so calls that yield nothing
            // must not use up an id. The three queries carry 40, 41 and 42, which leaves 43 for
            // the craft below.
            EXPECT_EQ(*query, (ProgressionRequest{expected_id++, 2, 0, {ProgressionAction::InspectInventory{}}}));
            EXPECT_TRUE(query->validate().has_value());
        }
    }
    // Queries and crafts draw from the one counter.
    EXPECT_EQ(session.begin_craft(kSessionRecipe, 2).request_id, expected_id);
    // Opening forgets the inventory and makes the next poll due at once.
    session.take_response(answer(99, {ProgressionOutcome::Inventory{}}), book, pack);
    ASSERT_TRUE(session.inventory().has_value());
    // Without this call the next query would not be due until 1500 ms. The poll at 1001 ms, 1 ms
    // after the last query, shows that the timer was cleared along with the inventory.
    session.on_open();
    EXPECT_FALSE(session.inventory().has_value());
    EXPECT_TRUE(session.poll(t0 + 1001ms, 2).has_value());
}

} // namespace

namespace {

TEST_F(CraftSessionFixture, FrameRefreshTakesTheAnswerTrimsTheLayoutAndPolls) {
    quarn_client::Blueprint b;
    // Both slots take item 2, so an inventory with a single one of them can keep only one slot
    // laid.
    b.slots = {{{0.3f, 0.5f}, 0.2f, 2}, {{0.7f, 0.5f}, 0.2f, 2}};
    b.output = {6, 1};
    b.recipe_id = kSessionRecipe;
    pack.book = {b};
    book.selected = 0;
    book.placed = {1, 1};
    const CraftSession::Clock::time_point t0{5s};
    // Nothing arrived yet: only the first query, and an absent inventory trims nothing.
    auto out = session.refresh({}, t0, book, pack);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ProgressionAction::InspectInventory>(out[0].action.value));
    EXPECT_EQ(out[0].catalog_version, 2u);
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{1, 1}));

    // Id 41, since the query above took 40.
    const ProgressionRequest craft = session.begin_craft(kSessionRecipe, 2);
    ProgressionResponse stale = answer(craft.request_id, rejected(ProgressionRejection::InventoryRevision));
    // One of item 2 remains while two are laid, so refresh must empty a slot.
    stale.inventory = {{2, 1}};
    out = session.refresh(std::span(&stale, 1), t0 + 100ms, book, pack);
    ASSERT_EQ(out.size(), 1u);  // the resend; the next query is not due yet
    EXPECT_EQ(out[0].request_id, craft.request_id + 1);
    // The earlier slot is the one that gets emptied.
    EXPECT_EQ(book.placed, (std::vector<std::uint8_t>{0, 1}));
    // The query is due 500 ms after the first one. The resend at 100 ms in between does not push
    // it back, though it did take an id, so this query has 43.
    out = session.refresh({}, t0 + 500ms, book, pack);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].request_id, craft.request_id + 2);
}

// The craft button clicked in the open book of the fixture's blueprint, which has no slots and so
// is always laid: the recipe the release yields, given whether the session is crafting.
std::optional<std::uint16_t> click_craft(CraftingBook& book, const CraftSession& session,
                                         const quarn_client::window::hud::FakeCatalogue& pack) {
    book.screen = {1280, 720};
    book.open_fraction = 1;
    book.open = true;
    book.selected = 0;
    const Rect craft = BookGeometry::at(book.screen, book.open_fraction).craft();
    // The click lands in the middle of the button as computed for this screen, so the helper holds
    // if the layout's proportions change.
    book.cursor = {craft.min.x + craft.size.x / 2, craft.min.y + craft.size.y / 2};
    // Press and release happen at the same point. The session's state reaches the book only
    // through the crafting flag given to release.
    book.press(pack, session.inventory());
    return book.release(pack, session.inventory(), session.crafting());
}

// A craft waits for its own answer however late it comes: it is never asked again nor given up,
// and the book refuses another craft until the answer settles it.
TEST_F(CraftSessionFixture, APendingCraftWaitsForItsAnswerHoweverLate) {
    const CraftSession::Clock::time_point t0{5s};
    session.take_response(answer(1, {ProgressionOutcome::Inventory{}}, 17), book, pack);
    // The click only yields the recipe. It does not start anything in the session, so the caller
    // has to follow it with begin_craft, as the next step does.
    ASSERT_EQ(click_craft(book, session, pack), std::optional<std::uint16_t>(kSessionRecipe));
    const ProgressionRequest craft = session.begin_craft(kSessionRecipe, 2);
    std::uint64_t revision = 17;
    // The times run up to ten minutes with gaps that make queries due along the way.
    for (const auto after : {0ms, 4999ms, 5000ms, 9999ms, 10000ms, 60000ms, 600000ms}) {
        // Inventory answers meanwhile move the revision on.
        const ProgressionResponse listing = answer(2, {ProgressionOutcome::Inventory{}}, ++revision);
        // refresh may return inventory queries here. Only a second craft request would be wrong.
        for (const auto& r : session.refresh(std::span(&listing, 1), t0 + after, book, pack))
            EXPECT_FALSE(std::holds_alternative<ProgressionAction::Craft>(r.action.value)) << after.count();
        EXPECT_TRUE(session.crafting()) << after.count();
        EXPECT_EQ(session.pending().request_id, craft.request_id) << after.count();
        // While the craft is pending the click yields nothing and also leaves the outcome line as
        // it was.
        EXPECT_EQ(click_craft(book, session, pack), std::nullopt) << after.count();
        EXPECT_EQ(book.outcome, std::optional<std::string>("Crafting…")) << after.count();
    }
    const ProgressionResponse made = answer(craft.request_id, {ProgressionOutcome::Crafted{}}, ++revision);
    // Nothing is returned because the last query went out at 600000 ms, just 1 ms earlier.
    EXPECT_TRUE(session.refresh(std::span(&made, 1), t0 + 600001ms, book, pack).empty());
    EXPECT_FALSE(session.crafting());
    EXPECT_EQ(book.outcome, std::optional<std::string>("Made 1 Fire pit"));
    EXPECT_EQ(click_craft(book, session, pack), std::optional<std::uint16_t>(kSessionRecipe));
}

// The answer to a craft that came while both panels were shut survives the next opening, which
// forgets the inventory and every other response it finds.
TEST_F(CraftSessionFixture, AnOpeningKeepsOnlyTheAnswerToThePendingCraft) {
    const CraftSession::Clock::time_point t0{5s};
    book.outcome = "Crafting…";
    const ProgressionRequest craft = session.begin_craft(kSessionRecipe, 2);
    ProgressionResponse made = answer(craft.request_id, {ProgressionOutcome::Crafted{}}, 21);
    made.inventory = {{6, 1}};
    // The wanted answer sits between two others with revisions 20 and 22, so keeping simply the
    // first or the last one would fail below.
    session.on_open({answer(2, {ProgressionOutcome::Inventory{}}, 20), made,
                     answer(craft.request_id + 5, {ProgressionOutcome::Crafted{}}, 22)});
    // The kept answer is not applied yet. It waits for the next refresh, so the session still
    // counts as crafting.
    EXPECT_FALSE(session.inventory().has_value());
    EXPECT_TRUE(session.crafting());
    const auto out = session.refresh({}, t0, book, pack);
    EXPECT_FALSE(session.crafting());
    EXPECT_EQ(book.outcome, std::optional<std::string>("Made 1 Fire pit"));
    // Inventory and revision 21 come from the kept answer alone, which shows that the other two
    // were dropped.
    EXPECT_EQ(session.inventory(), (Inventory{std::vector<InventoryStack>{{6, 1}}}));
    EXPECT_EQ(session.inventory_revision(), 21u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ProgressionAction::InspectInventory>(out[0].action.value));
    // Without a craft pending an opening keeps nothing.
    session.on_open({answer(craft.request_id, {ProgressionOutcome::Crafted{}}, 30)});
    // Clears the line so that an answer wrongly kept by the opening would show up as a new
    // message.
    book.outcome.reset();
    (void)session.refresh({}, t0 + 1s, book, pack);
    EXPECT_EQ(book.outcome, std::nullopt);
    // The refresh found no answer to apply, so the inventory stays absent and does not become an
    // empty list.
    EXPECT_FALSE(session.inventory().has_value());
}

} // namespace
