// A player's pack: the starting set, the recipes as the crafting book draws them, and every
// answer a crafting request can get.

#include <brimlet_server/player_pack.hpp>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/codec.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
using Counts = std::map<std::uint16_t, std::uint32_t>;

// Keyed by item id, so the order of the stacks is lost and a repeated id keeps only its last
// count. Tests that care about order or duplicates call validate() as well. A stack of zero would
// stay as an entry and break the comparison.
Counts counts_of(const std::vector<qp::InventoryStack>& stacks) {
    Counts out;
    for (const auto& s : stacks)
        out[s.item_id] = s.count;
    return out;
}

// The parameters run in another order than the request's fields: the revision comes before the
// catalogue here, so that the served catalogue can be the default and only the outdated-catalogue
// case has to name one.
qp::ProgressionRequest craft(std::uint64_t id, std::uint16_t recipe, std::uint32_t batch, std::uint64_t revision,
                             std::uint32_t catalog = kServedCatalogVersion) {
    return {id, catalog, revision, {qp::ProgressionAction::Craft{recipe, batch}}};
}

// Written out rather than read from PlayerPack::starting(), so a change to the starting set shows
// up as a failure. The sums in the tests below, such as 8 + 12 sticks, start from these counts.
const Counts kStart{{items::kLog, 8},   {items::kPlank, 16},  {items::kStone, 16}, {items::kStoneBlock, 16},
                    {items::kStick, 8}, {items::kFirePit, 4}, {items::kShovel, 1}, {items::kAxe, 1}};

TEST(PlayerPack, TheRecipesAreTheBooksBlueprintsOneItemPerSlot) {
    // The book: a log makes four planks, four stones a stone block, a log six sticks, and six
    // stones ringing six sticks a fire pit.
    const std::map<std::uint16_t, std::pair<Counts, qp::InventoryStack>> expected{
        {1, {{{items::kLog, 1}}, {items::kPlank, 4}}},
        {2, {{{items::kStone, 4}}, {items::kStoneBlock, 1}}},
        {3, {{{items::kLog, 1}}, {items::kStick, 6}}},
        {4, {{{items::kStone, 6}, {items::kStick, 6}}, {items::kFirePit, 1}}},
    };
    // The loop walks only the recipes that are served, so a missing one would go unnoticed without
    // this count.
    ASSERT_EQ(served_recipes().size(), expected.size());
    for (const Recipe& r : served_recipes()) {
        // Has to stop the test: at() below throws on an id that is not in the table.
        ASSERT_TRUE(expected.contains(r.id)) << r.id;
        // Slot order does not matter, but each ingredient must be one stack with its total. Four
        // stones listed as four stacks of 1 would read back as 1 and fail against 4.
        EXPECT_EQ(counts_of(r.ingredients), expected.at(r.id).first) << r.id;
        EXPECT_EQ(r.output, expected.at(r.id).second) << r.id;
    }
}

TEST(PlayerPack, AnInspectionListsTheStartingSetSortedAndValid) {
    PlayerPack pack = PlayerPack::starting();
    // The request names revision 0 while the pack stands at 1. An inspection is answered all the
    // same, which is how a client without a revision gets its first one.
    const auto r = pack.answer({5, kServedCatalogVersion, 0, {qp::ProgressionAction::InspectInventory{}}});
    EXPECT_EQ(r.request_id, 5u);
    EXPECT_EQ(r.catalog_version, kServedCatalogVersion);
    EXPECT_EQ(r.inventory_revision, 1u);
    EXPECT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Inventory>(r.outcome.value));
    EXPECT_EQ(counts_of(r.inventory), kStart);
    // Checks what counts_of cannot see, since a map sorts its keys and merges duplicates.
    EXPECT_TRUE(r.validate()) << "sorted, unique, no empty stack";
    EXPECT_TRUE(qp::encode_control_record(qp::ControlRecord{r}));
}

TEST(PlayerPack, CraftsAreMadeOrRejectedWithTheirReasonAndTheInventoryAfter) {
    // Apart from the crafts that succeed, a request is meant to be wrong in one respect, so that
    // the reason it gets back is unambiguous.
    struct Case {
        const char* name;
        qp::ProgressionRequest request;
        std::optional<qp::ProgressionRejection> rejection; ///< none: made
        // Counts after the craft, not differences; items left out keep their starting count, and 0
        // means that the stack is gone.
        Counts change;                                     ///< on the starting set
    };
    using R = qp::ProgressionRejection;
    // Two batches of recipe 2 use 2 * 4 of the 16 stones, leaving 8, and raise the blocks from 16
    // to 18. Two fire pits need 12 stones, which are there, and 12 sticks, of which there are only
    // 8, so the sticks alone cause that rejection.
    const Case cases[] = {
        {"planks from a log", craft(1, 1, 1, 1), std::nullopt, {{items::kLog, 7}, {items::kPlank, 20}}},
        {"two stone blocks", craft(2, 2, 2, 1), std::nullopt, {{items::kStone, 8}, {items::kStoneBlock, 18}}},
        {"a fire pit", craft(3, 4, 1, 1), std::nullopt,
         {{items::kStone, 10}, {items::kStick, 2}, {items::kFirePit, 5}}},
        {"every stone into blocks", craft(4, 2, 4, 1), std::nullopt, {{items::kStone, 0}, {items::kStoneBlock, 20}}},
        {"not enough sticks", craft(5, 4, 2, 1), R::InsufficientItems, {}},
        {"an old revision", craft(6, 1, 1, 0), R::InventoryRevision, {}},
        {"an old catalogue", craft(7, 1, 1, 1, 1), R::CatalogVersion, {}},
        {"no such recipe", craft(8, 9, 1, 1), R::UnknownRecipe, {}},
        {"no batch", craft(9, 1, 0, 1), R::ZeroBatch, {}},
        {"too many batches", craft(10, 1, kMaxCraftBatch + 1, 1), R::Overflow, {}},
    };
    for (const Case& c : cases) {
        // A new pack for each case keeps the revision at 1 and the counts at kStart, whatever the
        // case before it crafted.
        PlayerPack pack = PlayerPack::starting();
        const auto r = pack.answer(c.request);
        EXPECT_EQ(r.request_id, c.request.request_id) << c.name;
        Counts want = kStart;
        for (const auto& [item, count] : c.change) {
            // The pack does not list empty stacks, so an entry of 0 in the map would never compare
            // equal.
            if (count == 0)
                want.erase(item);
            else
                want[item] = count;
        }
        // The reply carries the full inventory for a rejection too, and it has to agree with what
        // the pack itself holds.
        EXPECT_EQ(counts_of(r.inventory), want) << c.name;
        EXPECT_EQ(counts_of(pack.stacks()), want) << c.name;
        if (c.rejection) {
            // A null pointer here means another outcome, so the check must come before the reason
            // is read.
            const auto* rejected = std::get_if<qp::ProgressionOutcome::Rejected>(&r.outcome.value);
            ASSERT_NE(rejected, nullptr) << c.name;
            EXPECT_EQ(rejected->reason, *c.rejection) << c.name;
            EXPECT_EQ(r.inventory_revision, 1u) << c.name << ": nothing changed";
        } else {
            EXPECT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Crafted>(r.outcome.value)) << c.name;
            EXPECT_EQ(r.inventory_revision, 2u) << c.name << ": one change, one revision";
        }
        EXPECT_TRUE(r.validate()) << c.name;
    }
}

TEST(PlayerPack, ACraftAtTheRevisionJustReceivedGoesThrough) {
    PlayerPack pack = PlayerPack::starting();
    // One log becomes six sticks, and the revision moves from 1 to 2.
    const auto first = pack.answer(craft(1, 3, 1, 1));
    ASSERT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Crafted>(first.outcome.value));
    // Still names revision 1, which the craft above has used up. The rejection reports the current
    // revision, and the next request crafts with it without a separate inspection.
    const auto stale = pack.answer(craft(2, 3, 1, 1));
    ASSERT_EQ(std::get<qp::ProgressionOutcome::Rejected>(stale.outcome.value).reason,
              qp::ProgressionRejection::InventoryRevision);
    const auto again = pack.answer(craft(3, 3, 1, stale.inventory_revision));
    EXPECT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Crafted>(again.outcome.value));
    // Only the first and third requests count: two crafts add 2 * 6 sticks and use 2 of the 8
    // logs.
    EXPECT_EQ(pack.count(items::kStick), 8u + 12u);
    EXPECT_EQ(pack.count(items::kLog), 6u);
}

TEST(PlayerPack, TakesAndAddsKeepToWhatThePackHoldsAndItsLimit) {
    PlayerPack pack = PlayerPack::starting();
    // Asking for five of four takes nothing at all, not the four that are there, and leaves the
    // revision alone.
    EXPECT_FALSE(pack.take(items::kFirePit, 5));
    EXPECT_EQ(pack.revision(), 1u);
    EXPECT_TRUE(pack.take(items::kFirePit, 4));
    EXPECT_EQ(pack.count(items::kFirePit), 0u);
    EXPECT_EQ(counts_of(pack.stacks()).count(items::kFirePit), 0u) << "an empty stack is not listed";
    EXPECT_FALSE(pack.take(items::kFirePit));
    // The pack starts with 16 stones, so this lands exactly on the limit; the next add would pass
    // it.
    EXPECT_TRUE(pack.add(items::kStone, kMaxItemCount - 16));
    EXPECT_FALSE(pack.add(items::kStone));
    EXPECT_EQ(pack.count(items::kStone), kMaxItemCount);
    EXPECT_FALSE(pack.add(0));
    // Two calls changed the pack, the take of four fire pits and the add of stones, so 1 becomes
    // 3. The four refused calls do not count.
    EXPECT_EQ(pack.revision(), 3u);
}

TEST(PlayerPack, RoomHeldForAWaitingActionIsTakenByNothingElse) {
    PlayerPack pack = PlayerPack::starting();
    // 16 planks plus this amount leave the stack exactly 10 short of the limit.
    ASSERT_TRUE(pack.add(items::kPlank, kMaxItemCount - 16 - 10));
    EXPECT_EQ(pack.room(items::kPlank), 10u);
    EXPECT_FALSE(pack.hold(items::kPlank, 11));
    ASSERT_TRUE(pack.hold(items::kPlank, 8));
    EXPECT_EQ(pack.room(items::kPlank), 2u);
    // A pick-up and a craft (a log into four planks) find the held room taken.
    EXPECT_FALSE(pack.add(items::kPlank, 3));
    // The revision is read from the pack because the add above has moved it on; a fixed 1 would be
    // rejected as outdated before room came into it. The craft brings 4 planks and only 2 places
    // are free.
    const auto crafted = pack.answer(craft(1, 1, 1, pack.revision()));
    EXPECT_EQ(std::get<qp::ProgressionOutcome::Rejected>(crafted.outcome.value).reason,
              qp::ProgressionRejection::Overflow);
    EXPECT_TRUE(pack.add(items::kPlank, 2));
    // What the action brings fits once its room is released; other items keep their own room.
    pack.release(items::kPlank, 8);
    // Adds up to the limit: 10 short, less the 2 just added, less these 8. Without the release
    // before it, this add would be refused.
    EXPECT_TRUE(pack.add(items::kPlank, 8));
    EXPECT_EQ(pack.count(items::kPlank), kMaxItemCount);
    // Stone still has all the room above its 16, so holds and adds of planks are counted per item.
    EXPECT_EQ(pack.room(items::kStone), kMaxItemCount - 16);
}

TEST(PlayerPack, DiggingAndPlacingNameTheExamplesMaterials) {
    // Several materials may give the same item, and those paired with nullopt give nothing when
    // dug.
    const std::pair<quarn_voxel::MaterialId, std::optional<std::uint16_t>> dug[] = {
        {1, items::kStone}, {13, items::kStone}, {215, items::kStone}, {3, items::kLog}, {130, items::kLog},
        {2, std::nullopt},  {10, std::nullopt},  {212, std::nullopt},  {210, std::nullopt}};
    for (const auto& [material, item] : dug)
        EXPECT_EQ(dug_item(material), item) << material;
    // Every block digs back into itself, from a material the arena does not generate but for
    // the log's wood and the stone's gravel.
    for (const std::uint16_t block : {items::kLog, items::kPlank, items::kStone, items::kStoneBlock}) {
        // Checked both ways: the material laid for a block must dig back into that same block, or
        // placing and digging would turn one item into another.
        const auto laid = placed_material(block);
        ASSERT_TRUE(laid.has_value()) << block;
        EXPECT_EQ(dug_item(*laid), block) << block;
    }
    // An empty optional would also differ from the material, but the loop above has already shown
    // that both blocks are laid as something.
    EXPECT_NE(placed_material(items::kStoneBlock), quarn_voxel::MaterialId{1}) << "not the arena's stone";
    EXPECT_NE(placed_material(items::kPlank), quarn_voxel::MaterialId{3}) << "not the trees' wood";
    // Amounts are summed per item: materials 1 and 13 are both stone, 5 + 2 = 7. Material 2 gives
    // nothing and is left out instead of being listed with 0.
    EXPECT_EQ(dug_items({{1, 5}, {13, 2}, {3, 1}, {2, 9}}),
              (std::map<std::uint16_t, std::uint64_t>{{items::kLog, 1}, {items::kStone, 7}}));
    EXPECT_EQ(placed_material(items::kShovel), std::nullopt);
    EXPECT_EQ(item_for_tool(items::kShovelTool), items::kShovel);
    EXPECT_EQ(item_for_tool(items::kAxeTool), items::kAxe);
    EXPECT_EQ(item_for_tool(0), std::nullopt);
}

} // namespace
} // namespace brimlet_server
