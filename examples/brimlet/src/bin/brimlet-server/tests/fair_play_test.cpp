// A player who cheats gets nothing from nothing: bursts of digs and lays, lay-dig-craft cycles,
// blocks laid into players, the admin hammer without --admin and resent actions, each against a
// served world without a network.

#include <brimlet_server/served_world.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brimlet/pack_view/pack_view.hpp>

namespace brimlet_server {
namespace fair_play_test {
namespace {

namespace qp = quarn_protocol;
using quarn_voxel::GlobalCell;
// Both ids carry bit 48 and differ only in their low bits. The fixture joins this one; the
// bystander joins only in the test that needs a second body.
constexpr std::uint64_t kCheat = (std::uint64_t{1} << 48) | 21;
constexpr std::uint64_t kBystander = (std::uint64_t{1} << 48) | 22;
// The blocks a pack lays.
constexpr std::uint16_t kBlocks[] = {items::kLog, items::kPlank, items::kStone, items::kStoneBlock};

using Counts = std::map<std::uint16_t, std::uint32_t>;

// The admin setting is made before anybody joins, so a test's first action already meets it. The
// world is moved out of the start result, which would otherwise be copied on return.
ServedWorld started_world(bool admin) {
    auto started = ServedWorld::start(ArenaOptions{});
    EXPECT_TRUE(started) << started.error().message();
    started->allow_admin(admin);
    return std::move(*started);
}

// A failed tick ends this helper but not the calling test, as ASSERT macros return only from the
// function they stand in. That is also why it returns void.
void run_ticks(ServedWorld& w, int ticks) {
    for (int t = 0; t < ticks; ++t)
        ASSERT_TRUE(w.tick());
}

// Copies the pack, so a count taken before an action keeps its values after it. An item the pack
// doesn't hold has no entry: at() throws for it, while operator[] gives 0. Counts are assigned,
// not added, which relies on one stack per item id.
Counts counts(const PlayerPack& pack) {
    Counts out;
    for (const auto& stack : pack.stacks())
        out[stack.item_id] = stack.count;
    return out;
}

// What `after` holds more (+) or less (-) of than `before`, nonzero entries only.
std::map<std::uint16_t, std::int64_t> change(const Counts& before, const Counts& after) {
    // Signed and wider than the counts, so a loss comes out negative instead of wrapping. Stone 5
    // and plank 2 before, stone 4 and plank 2 after, give stone -1 and no plank entry.
    std::map<std::uint16_t, std::int64_t> out;
    for (const auto& [item, n] : after)
        out[item] += n;
    for (const auto& [item, n] : before)
        out[item] -= n;
    // Maps compare entry by entry, so an item left at zero would make this differ from an expected
    // map that doesn't name it.
    std::erase_if(out, [](const auto& entry) { return entry.second == 0; });
    return out;
}

// The eye is taken from where the player stands at the moment of the call, so build the request
// after the join and after any ticks that may move the player. An id that hasn't joined makes at()
// throw. The direction is passed on as given, not normalised.
qp::ActionRequest aimed_from(const ServedWorld& w, std::uint64_t player, std::uint64_t id, qp::ActionKind kind,
                             std::uint16_t tool, std::array<float, 3> dir) {
    const auto& feet = w.world().players().at(player).motor.position;
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = kind;
    r.tool = tool;
    r.aim_origin_m = {feet[0], feet[1] + kEyeHeightM, feet[2]};
    r.aim_dir = dir;
    return r;
}

// Names its target by the brush, not by an aim from the player's eye. A cell is 256 brush units
// wide and the centre sits in its middle: cell 3 gives 896, between 768 and 1024, and cell -1
// gives -128. The radius is in the same units, so four cells are 4 * 256.
qp::ActionRequest at_cell(std::uint64_t id, qp::ActionKind kind, std::uint16_t tool, GlobalCell cell,
                          std::int64_t radius = 0) {
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = kind;
    r.tool = tool;
    r.aim_origin_m = {0.0, 1.0, 0.0};
    r.brush.centre = {cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128};
    r.brush.radius = radius;
    return r;
}

// The cells of a box around `centre`, as materials (0 for open cells).
struct Snapshot {
    GlobalCell centre;
    // Cells on each side of the centre: the box is 2 * half + 1 cells along an edge, so 3 gives 7
    // x 7 x 7 and 0 gives the centre alone.
    std::int64_t half = 0;
    // In the order of the loops in snapshot(), x fastest and z slowest. An index means the same
    // cell in two snapshots only if their centre and half agree.
    std::vector<quarn_voxel::MaterialId> cells;
};

Snapshot snapshot(const ServedWorld& w, GlobalCell centre, std::int64_t half) {
    Snapshot s{centre, half, {}};
    for (std::int64_t z = -half; z <= half; ++z)
        for (std::int64_t y = -half; y <= half; ++y)
            for (std::int64_t x = -half; x <= half; ++x) {
                // A cell the volume has no sample for is recorded as open, the same as one that
                // isn't solid.
                const auto sample = w.world().terrain().volume.sample({centre.x + x, centre.y + y, centre.z + z});
                s.cells.push_back(sample && sample->is_solid() ? sample->material : 0);
            }
    return s;
}

std::size_t cells_of(const Snapshot& s, quarn_voxel::MaterialId material) {
    return static_cast<std::size_t>(std::count(s.cells.begin(), s.cells.end(), material));
}

// What digging out the cells that went from solid to open gives, at an item per cell.
std::map<std::uint16_t, std::int64_t> yield_of(const Snapshot& before, const Snapshot& after) {
    // Compares the boxes index by index, so both must have the same centre and half. A cell that
    // changed from one solid material to another isn't counted. The box has to hold the entire
    // dig, or the pack would seem to gain more than was removed.
    std::map<quarn_voxel::MaterialId, std::uint64_t> removed;
    for (std::size_t i = 0; i < before.cells.size(); ++i)
        if (before.cells[i] != 0 && after.cells[i] == 0)
            ++removed[before.cells[i]];
    // Signed like the result of change(), so the two can be compared directly.
    std::map<std::uint16_t, std::int64_t> out;
    for (const auto& [item, n] : dug_items(removed))
        out[item] = static_cast<std::int64_t>(n);
    return out;
}

// Every answer of the requests `ids` to `player` (at once or from the ticks), by id.
std::map<std::uint64_t, std::string> answers_of(ServedWorld& w, std::uint64_t player,
                                                const std::vector<qp::ActionRequest>& burst) {
    // Turns an outcome into one word or the server's own reason, so a test can compare plain
    // strings. Whatever is neither rejected nor committed reads as "accepted".
    const auto reason = [](const qp::ActionOutcome& o) -> std::string {
        if (const auto* r = std::get_if<qp::ActionOutcome::Rejected>(&o.value))
            return r->reason;
        return std::holds_alternative<qp::ActionOutcome::Committed>(o.value) ? "committed" : "accepted";
    };
    std::map<std::uint64_t, std::string> out;
    // The entire burst is handed over before the first tick, so its actions compete within the
    // same world state. An action without an answer here is waiting, and its status comes from a
    // later tick.
    for (const auto& request : burst)
        if (const auto at_once = w.action(player, request))
            out[request.request_id] = reason(at_once->outcome);
    // Stops as soon as there are as many answers as requests, and after 240 ticks at the latest,
    // four seconds at 60 ticks each. The ids of a burst must differ: two requests sharing one
    // would fill a single entry and the sizes would never match.
    for (int t = 0; t < 240 && out.size() < burst.size(); ++t) {
        const auto ticked = w.tick();
        EXPECT_TRUE(ticked);
        // The records of a tick are addressed, so a status meant for another player is passed over
        // even if its request id is the same.
        for (const auto& outbound : ticked->records)
            if (const auto* s = std::get_if<qp::ActionStatus>(&outbound.record); s && outbound.to == player)
                out[s->request_id] = reason(s->outcome);
    }
    // A missing answer is reported here without stopping, since a function that returns a value
    // can't use ASSERT. The caller's at() then throws for the missing id.
    EXPECT_EQ(out.size(), burst.size());
    return out;
}

class FairPlay : public ::testing::Test {
protected:
    void SetUp() override {
        // Joining comes first because pack() and lay_cell() look this player up. The ticks that
        // follow give the world half a second before a test reads where the feet are.
        ASSERT_TRUE(w.join(kCheat));
        run_ticks(w, 30);
    }
    const PlayerPack& pack() const { return *w.pack(kCheat); }
    // The cell a lay aimed along `dir` fills: the open cell before the ground the aim meets.
    GlobalCell lay_cell(std::array<float, 3> dir) const {
        // Walks from the eye along the normalised direction in steps of 1 cm, up to 8 m, and
        // remembers the last open cell. A cell is 0.25 m wide, so a straight walk takes about 25
        // steps in each. Call it before laying: afterwards the laid block itself stops the walk,
        // one cell too early.
        const auto& feet = w.world().players().at(kCheat).motor.position;
        const std::array<double, 3> eye{feet[0], feet[1] + kEyeHeightM, feet[2]};
        const double n = std::hypot(dir[0], dir[1], dir[2]);
        std::optional<GlobalCell> last_open;
        for (double t = 0.0; t < 8.0; t += 0.01) {
            // Rounded down rather than cut off, so negative coordinates land in the right cell:
            // -0.1 m is -0.4 cells and belongs to cell -1, where a plain cast would give 0.
            const GlobalCell c{static_cast<std::int64_t>(std::floor((eye[0] + t * dir[0] / n) * 4.0)),
                               static_cast<std::int64_t>(std::floor((eye[1] + t * dir[1] / n) * 4.0)),
                               static_cast<std::int64_t>(std::floor((eye[2] + t * dir[2] / n) * 4.0))};
            // The eye must start in an open cell, as there is no earlier cell to return if the
            // first step is already solid.
            if (w.world().terrain().volume.sample(c)->is_solid())
                return *last_open;
            last_open = c;
        }
        ADD_FAILURE() << "the aim meets no ground";
        return {};
    }
    // GoogleTest builds a new fixture for each test, so no test sees the terrain, pack or action
    // budget another left behind. Tests that need admin start their own world instead.
    ServedWorld w = started_world(false);
};

TEST_F(FairPlay, ABurstOfDigsAtOneLaidBlockGivesWhatTheDigsRemovedOnce) {
    const std::array<float, 3> dir{0.6f, -1.0f, 0.0f};
    // Found while the cell is still open, then used as the middle of both snapshots.
    const GlobalCell cell = lay_cell(dir);
    const auto laid = answers_of(w, kCheat, {aimed_from(w, kCheat, 1, qp::ActionKind::UseItem, items::kStoneBlock, dir)});
    ASSERT_EQ(laid.at(1), "committed");
    // Taken after the lay, so the laid block counts among the cells the digs remove and its return
    // appears in the expected yield.
    const Snapshot before = snapshot(w, cell, 3);
    const Counts pack_before = counts(pack());
    std::vector<qp::ActionRequest> burst;
    // Eight digs along one line, the number that may wait at once. More would be answered with
    // "throttled", which the check below doesn't accept. Once the block is gone a later dig may go
    // deeper or be refused; both are fine as long as the pack gains exactly what left the ground.
    for (std::uint64_t id = 10; id < 18; ++id)
        burst.push_back(aimed_from(w, kCheat, id, qp::ActionKind::Use, items::kShovelTool, dir));
    for (const auto& [id, reason] : answers_of(w, kCheat, burst))
        EXPECT_TRUE(reason == "committed" || reason.starts_with("rejected: ")) << id << ": " << reason;
    const Snapshot after = snapshot(w, cell, 3);
    EXPECT_EQ(cells_of(after, *placed_material(items::kStoneBlock)), 0u);
    const auto gained = change(pack_before, counts(pack()));
    EXPECT_EQ(gained, yield_of(before, after));
    EXPECT_EQ(gained.at(items::kStoneBlock), 1) << "the laid block comes back, and only once";
}

TEST_F(FairPlay, ABurstOfLaysAtOneCellTakesOneBlockPerCellFilled) {
    const std::array<float, 3> dir{0.0f, -1.0f, 0.6f};
    const GlobalCell cell = lay_cell(dir);
    const Snapshot before = snapshot(w, cell, 2);
    const Counts pack_before = counts(pack());
    std::vector<qp::ActionRequest> burst;
    for (std::uint64_t id = 1; id <= 8; ++id)
        burst.push_back(aimed_from(w, kCheat, id, qp::ActionKind::UseItem, items::kStoneBlock, dir));
    const auto answers = answers_of(w, kCheat, burst);
    const Snapshot after = snapshot(w, cell, 2);
    // Counted as a difference, so blocks of the same material that were there before the burst
    // don't matter.
    const std::size_t filled = cells_of(after, *placed_material(items::kStoneBlock)) -
                               cells_of(before, *placed_material(items::kStoneBlock));
    EXPECT_EQ(filled, 1u);
    // The first lay sent is the one that must win the cell. What the others are told is left open
    // here; the pack check shows that they cost nothing.
    EXPECT_EQ(answers.at(1), "committed");
    EXPECT_EQ(change(pack_before, counts(pack())),
              (std::map<std::uint16_t, std::int64_t>{{items::kStoneBlock, -static_cast<std::int64_t>(filled)}}));
}

TEST_F(FairPlay, EveryLayDigAndCraftCycleLeavesThePackNoRicher) {
    // Each block of the pack, and each the crafting book makes, laid and dug back with the tool
    // that digs it: the dig gives the block itself back, plus what it took of the ground.
    std::vector<std::uint16_t> blocks(std::begin(kBlocks), std::end(kBlocks));
    // Guards the list above: a blueprint whose output can be placed but isn't in kBlocks fails
    // here, so a new block can't slip past the cycle below.
    const auto book = brimlet::pack_view::brimlet_blueprints();
    for (const auto& blueprint : book) {
        if (placed_material(blueprint.output.item)) {
            EXPECT_NE(std::find(blocks.begin(), blocks.end(), blueprint.output.item), blocks.end());
        }
    }
    std::uint64_t id = 1;
    float turn = 0.0f;
    for (const std::uint16_t block : blocks) {
        for (const std::uint16_t tool : {items::kShovelTool, items::kAxeTool}) {
            // Each round turns the aim by 0.7 radians to reach other ground. Four blocks with two
            // tools make eight rounds and end at 5.6, short of a full turn of about 6.28, so no
            // direction comes back. The slope downwards stays the same.
            turn += 0.7f;
            const std::array<float, 3> dir{0.6f * std::cos(turn), -1.0f, 0.6f * std::sin(turn)};
            const GlobalCell cell = lay_cell(dir);
            // Counted before the lay, so the gain below covers the entire cycle: one block spent,
            // then whatever the dig gives.
            const Counts start = counts(pack());
            ASSERT_EQ(answers_of(w, kCheat, {aimed_from(w, kCheat, id, qp::ActionKind::UseItem, block, dir)}).at(id),
                      "committed")
                << block;
            ++id;
            const Snapshot before = snapshot(w, cell, 3);
            ASSERT_EQ(answers_of(w, kCheat, {aimed_from(w, kCheat, id, qp::ActionKind::Use, tool, dir)}).at(id),
                      "committed")
                << block;
            ++id;
            const Snapshot after = snapshot(w, cell, 3);
            auto ground = yield_of(before, after);
            // The laid cell itself is the block; the rest came from the ground.
            EXPECT_GE(ground[block], 1) << block;
            // The lay cost one block, so the net gain is the yield less one. If the dig removes
            // the laid plank and six cells of stone, the yield is one plank and six stone, and the
            // pack must end with six stone more. Where the ground gives the same item as the
            // block, more than one may remain.
            ground[block] -= 1;
            // The subtraction can leave a zero, which change() never returns.
            std::erase_if(ground, [](const auto& entry) { return entry.second == 0; });
            const Snapshot laid_only = snapshot(w, cell, 0);
            EXPECT_EQ(laid_only.cells[0], 0) << "the laid cell is dug out";
            auto gained = change(start, counts(pack()));
            EXPECT_EQ(gained, ground) << "block " << block << " tool " << tool;
        }
    }
    // Crafting then never comes back to where it started: no recipe makes an item that goes
    // into the making of its own ingredients.
    std::map<std::uint16_t, std::vector<std::uint16_t>> made_from;
    for (const auto& recipe : served_recipes())
        for (const auto& need : recipe.ingredients)
            made_from[recipe.output.item_id].push_back(need.item_id);
    // Follows the ingredients of each recipe's output, then theirs, down to items no recipe makes.
    // If A needs B and B needs C, the walk from A meets B and C, and a C made from A would fail.
    for (const auto& recipe : served_recipes()) {
        std::vector<std::uint16_t> open{recipe.output.item_id};
        std::vector<std::uint16_t> seen;
        while (!open.empty()) {
            const std::uint16_t item = open.back();
            open.pop_back();
            for (const std::uint16_t need : made_from[item]) {
                EXPECT_NE(need, recipe.output.item_id) << "recipe " << recipe.id << " makes its own ingredient";
                // Items already met aren't opened again, so the walk ends even if the recipes do
                // form a loop.
                if (std::find(seen.begin(), seen.end(), need) == seen.end()) {
                    seen.push_back(need);
                    open.push_back(need);
                }
            }
        }
    }
}

TEST_F(FairPlay, NoBlockIsLaidIntoAPlayer) {
    ASSERT_TRUE(w.join(kBystander));
    run_ticks(w, 30);
    // Offsets are metres from the feet, at four cells to the metre. The 0.05 m of height keeps the
    // feet's cell from rounding down into the ground they rest on. An offset of 0.6 m sideways is
    // 2.4 cells, enough to clear the body.
    const auto cell_at = [&](std::uint64_t player, double dx, double dy) {
        const auto& feet = w.world().players().at(player).motor.position;
        return GlobalCell{static_cast<std::int64_t>(std::floor((feet[0] + dx) * 4.0)),
                          static_cast<std::int64_t>(std::floor((feet[1] + dy) * 4.0)),
                          static_cast<std::int64_t>(std::floor(feet[2] * 4.0))};
    };
    // The cells are worked out once, before any of the lays. The case that commits stands last, so
    // the refused ones meet unchanged ground.
    const struct {
        const char* name;
        GlobalCell cell;
        const char* reason;
    } cases[] = {
        {"own feet", cell_at(kCheat, 0.0, 0.05), "rejected: a player stands there"},
        {"own body", cell_at(kCheat, 0.0, 1.0), "rejected: a player stands there"},
        {"own head", cell_at(kCheat, 0.0, 1.75), "rejected: a player stands there"},
        {"the other's body", cell_at(kBystander, 0.2, 0.9), "rejected: a player stands there"},
        {"beside the other's feet", cell_at(kBystander, 0.6, 0.05), "committed"},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        const Counts before = counts(pack());
        const auto request = at_cell(id, qp::ActionKind::UseItem, items::kStoneBlock, c.cell);
        EXPECT_EQ(answers_of(w, kCheat, {request}).at(id), c.reason) << c.name;
        const bool laid = std::string_view(c.reason) == "committed";
        EXPECT_EQ(w.world().terrain().volume.sample(c.cell)->is_solid(), laid) << c.name;
        // One check for both results: a laid block is added back, so the sum must equal the old
        // count whether the block went into the world or stayed in the pack.
        EXPECT_EQ(counts(pack())[items::kStoneBlock] + (laid ? 1 : 0), before.at(items::kStoneBlock)) << c.name;
        ++id;
    }
}

TEST(FairPlayAdmin, TheHammerNeedsAdminAndEveryOtherDigStaysOneCell) {
    // A new world for each setting, so the digs without admin start from untouched ground just
    // like those with it.
    for (const bool admin : {false, true}) {
        ServedWorld w = started_world(admin);
        ASSERT_TRUE(w.join(kCheat));
        run_ticks(w, 30);
        const auto g = w.spawn_ground();
        const GlobalCell deep{g.x + 6, g.y - 10, g.z};
        // Both actions ask for a radius of four cells and differ in tool and place, so any smaller
        // hole is the server's doing. Their centres are 12 cells apart and each snapshot reaches 5
        // to a side, so neither dig shows up in the other's count.
        const auto hammer = at_cell(1, qp::ActionKind::Use, qp::kToolAdminHammer, deep, 4 * 256);
        const auto hand = at_cell(2, qp::ActionKind::Use, qp::kToolHand, {deep.x, deep.y, deep.z + 12}, 4 * 256);
        const Snapshot hammer_before = snapshot(w, deep, 5);
        const Snapshot hand_before = snapshot(w, {deep.x, deep.y, deep.z + 12}, 5);
        const auto answers = answers_of(w, kCheat, {hammer, hand});
        const auto dug = [&](const Snapshot& before) {
            const Snapshot after = snapshot(w, before.centre, before.half);
            std::size_t n = 0;
            for (std::size_t i = 0; i < before.cells.size(); ++i)
                n += before.cells[i] != 0 && after.cells[i] == 0;
            return n;
        };
        if (admin) {
            EXPECT_EQ(answers.at(1), "committed");
            // A ball of radius 4 has a volume of about 268 cells, so 100 leaves room for open
            // cells and for how the edge is rounded.
            EXPECT_GT(dug(hammer_before), 100u) << "a ball of four cells' radius";
            EXPECT_GT(dug(hand_before), 100u);
        } else {
            EXPECT_EQ(answers.at(1), kHammerNeedsAdmin);
            EXPECT_EQ(dug(hammer_before), 0u);
            EXPECT_EQ(answers.at(2), "committed");
            // The centre and its six face neighbours. Diagonal neighbours lie about 1.41 cells
            // away and stay.
            EXPECT_EQ(dug(hand_before), 7u) << "the ball of one cell's radius a tool digs";
        }
    }
}

TEST_F(FairPlay, ResentActionsCountOnceAgainstTheBudget) {
    // Deep under the spawn, out of everyone's way.
    const auto g = w.spawn_ground();
    // The id alone decides the cell, one deeper for each id. Digs of different ids never share a
    // cell, and calling this again with an id gives an exact resend.
    const auto dig = [&](std::uint64_t id) {
        return at_cell(id, qp::ActionKind::Use, items::kShovelTool, {g.x + 8, g.y - 12 - static_cast<std::int64_t>(id), g.z});
    };
    // Runs to the first tick of a second, so the entire budget is fresh and nearly a full second
    // is left for the resends. At least one tick runs even when the count already stands on a
    // boundary.
    do {
        ASSERT_TRUE(w.tick());
    } while (w.tick_count() % 60 != 0);
    const std::uint64_t second = w.tick_count() / 60;
    std::vector<std::uint64_t> throttled;
    // Spends the second's budget without a tick in between, so no waiting action is worked off.
    // The first 8 of the 30 get no answer and wait; the other 22 are throttled.
    for (std::uint64_t id = 1; id <= kActionsPerSecond; ++id)
        if (const auto answer = w.action(kCheat, dig(id))) {
            const auto& reason = std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason;
            ASSERT_TRUE(reason.starts_with("throttled")) << reason;
            throttled.push_back(id);
        }
    ASSERT_EQ(throttled.size(), kActionsPerSecond - kPendingActionsPerPlayer);
    // The client resends each throttled one until it is taken, all within the same second.
    std::size_t taken = 0;
    // A tick makes room among the waiting actions and the resends then fill it. The loop must not
    // run into the next second, where a new budget would hide whether resends were charged.
    while (!throttled.empty() && w.tick_count() / 60 == second) {
        ASSERT_TRUE(w.tick());
        for (auto it = throttled.begin(); it != throttled.end();) {
            const auto answer = w.action(kCheat, dig(*it));
            // No answer means the resend was queued. Erasing returns the next position, so the
            // iterator moves on by itself only for ids that stay throttled.
            if (!answer) {
                ++taken;
                it = throttled.erase(it);
                continue;
            }
            const auto& reason = std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason;
            ASSERT_TRUE(reason.starts_with("throttled")) << "resend of " << *it << ": " << reason;
            ++it;
        }
    }
    EXPECT_GT(taken, 0u) << "some resends went through within the second";
    // A new action in the same second is still over the budget.
    if (w.tick_count() / 60 == second) {
        // Id 100 was never sent, so it isn't a resend and has to be paid for. The check is skipped
        // once the second is over, as the budget is then renewed.
        const auto fresh = w.action(kCheat, dig(100));
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ(std::get<qp::ActionOutcome::Rejected>(fresh->outcome.value).reason,
                  "rejected: more than 30 actions in a second");
    }
}

TEST_F(FairPlay, InteractFeedsTheFireTheEyeSeesAndNothingBehindAWall) {
    // Placing a fire is answered at once, unlike the digs and lays whose answers come from a tick.
    const auto torch = w.action(kCheat, aimed_from(w, kCheat, 1, qp::ActionKind::Place, qp::kToolTorch, {-0.6f, -1.0f, 0.3f}));
    ASSERT_TRUE(torch.has_value());
    // Points into the answer above, which has to outlive the lambdas and checks that read the id
    // through it.
    const auto* lit = std::get_if<qp::ActionOutcome::Committed>(&torch->outcome.value);
    ASSERT_NE(lit, nullptr);
    const auto fuel_of = [&] { return w.world().items().records.at(lit->id).fuel; };
    const auto interact = [&](std::uint64_t id) {
        // The aim is level while the torch stands low and to the side. The interaction is expected
        // to find a fire in the eye's view, not just one on the line of the aim.
        return w.action(kCheat, aimed_from(w, kCheat, id, qp::ActionKind::Interact, qp::kToolHand, {0.0f, 0.0f, 1.0f}));
    };
    const qp::ActionOutcome fed_torch{qp::ActionOutcome::Committed{lit->id}};

    // Fed with a log from the pack; it is the fire's, not the pack's.
    const std::uint32_t logs = pack().count(items::kLog);
    const float fuel = fuel_of();
    const auto fed = interact(2);
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->outcome, fed_torch);
    // No tick runs between the two readings, so the fire has burnt nothing and the difference is
    // exactly one log.
    EXPECT_FLOAT_EQ(fuel_of(), fuel + kFuelPerLogS);
    EXPECT_EQ(pack().count(items::kLog), logs - 1);
    EXPECT_EQ(pack().count(items::kFirePit), 3u);

    // A block over it hides it from the eye: the interaction no longer reaches it.
    const auto& at = w.world().items().records.at(lit->id).position;
    const GlobalCell cell{static_cast<std::int64_t>(std::floor(at[0] * 4.0)), static_cast<std::int64_t>(std::floor(at[1] * 4.0)),
                          static_cast<std::int64_t>(std::floor(at[2] * 4.0))};
    ASSERT_EQ(answers_of(w, kCheat, {at_cell(4, qp::ActionKind::UseItem, items::kStone, cell)}).at(4), "committed");
    // Read again because the lay took ticks, during which the fire burnt on. From here the fuel
    // may only stay or fall; a rise would mean that a log got through the block.
    const float hidden_fuel = fuel_of();
    const auto hidden = interact(5);
    ASSERT_TRUE(hidden.has_value());
    // Any other outcome will do, so long as it isn't the feeding of this torch.
    EXPECT_NE(hidden->outcome, fed_torch);
    EXPECT_LE(fuel_of(), hidden_fuel);

    // With no logs left a fire in sight is refused, saying why.
    ASSERT_TRUE(w.action(kCheat, aimed_from(w, kCheat, 3, qp::ActionKind::Place, qp::kToolTorch, {0.6f, -1.0f, -0.3f})));
    // Asks for as many crafts as the pack holds logs, to use up the last one. The request carries
    // the pack's current revision, so it has to be built after the changes above.
    const auto sticks = w.progression(kCheat, {9, kServedCatalogVersion, pack().revision(),
                                               {qp::ProgressionAction::Craft{3, pack().count(items::kLog)}}});
    ASSERT_TRUE(sticks && std::holds_alternative<qp::ProgressionOutcome::Crafted>(sticks->outcome.value));
    const auto no_fuel = interact(6);
    ASSERT_TRUE(no_fuel.has_value());
    EXPECT_EQ(no_fuel->outcome,
              (qp::ActionOutcome{qp::ActionOutcome::Rejected{"rejected: the pack holds no log to feed the fire"}}));
}

TEST(FairPlayFire, ATorchThatBurntOutIsLitAgainByItsFuel) {
    // A blizzard burns an open fire twice as fast, so the torch is out within a few minutes.
    ServedWorld w = started_world(true);
    ASSERT_TRUE(w.join(kCheat));
    // Setting the weather is an admin command, which is why this test starts its own world with
    // admin on.
    ASSERT_TRUE(w.admin(kCheat, {1, {qp::AdminCommand::SetWeather{qp::WeatherKind::Blizzard, std::nullopt}}}).accepted);
    run_ticks(w, 30);
    const auto torch = w.action(kCheat, aimed_from(w, kCheat, 1, qp::ActionKind::Place, qp::kToolTorch, {-0.6f, -1.0f, 0.3f}));
    ASSERT_TRUE(torch.has_value());
    const std::uint64_t id = std::get<qp::ActionOutcome::Committed>(torch->outcome.value).id;
    const auto fuel_of = [&] { return w.world().items().records.at(id).fuel; };
    // At most 39600 ticks, eleven minutes at 60 ticks a second; the loop leaves as soon as the
    // fuel is gone.
    for (int t = 0; t < 60 * 60 * 11 && fuel_of() > 0.0f; ++t)
        ASSERT_TRUE(w.tick());
    // An exact comparison: the fuel has to stop at zero, not run below it, or the refuelled value
    // checked further down would come out short.
    ASSERT_EQ(fuel_of(), 0.0f) << "burnt out";
    // The record must outlive its fuel, since the log is fed to this same id.
    ASSERT_EQ(w.world().items().records.at(id).fire_state, 1u) << "a fire still, with nothing to burn";
    const auto fed = w.action(kCheat, aimed_from(w, kCheat, 2, qp::ActionKind::Interact, qp::kToolHand, {0.0f, 0.0f, 1.0f}));
    ASSERT_TRUE(fed.has_value());
    EXPECT_EQ(fed->outcome, (qp::ActionOutcome{qp::ActionOutcome::Committed{id}}));
    EXPECT_FLOAT_EQ(fuel_of(), kFuelPerLogS);
    run_ticks(w, 60);
    // One second of ticks shows that the fire consumes the new fuel instead of merely storing it.
    EXPECT_LT(fuel_of(), kFuelPerLogS) << "it burns again";
    EXPECT_GT(fuel_of(), 0.0f);
}

} // namespace
} // namespace fair_play_test
} // namespace brimlet_server

namespace brimlet_server {
namespace fair_play_test {
namespace {

// The topmost solid cell of a column.
std::int64_t ground_top(const ServedWorld& w, std::int64_t x, std::int64_t z) {
    // Searches from the top down, so the first solid cell wins, a laid block included. Ask before
    // laying in a column if the natural ground is meant.
    for (std::int64_t y = w.world().terrain().cell_bounds.max.y; y >= 0; --y)
        if (w.world().terrain().volume.sample({x, y, z})->is_solid())
            return y;
    ADD_FAILURE() << "an empty column";
    return 0;
}

TEST_F(FairPlay, ABlockIsLaidOnlyAgainstASolidFace) {
    const auto g = w.spawn_ground();
    const auto& feet = w.world().players().at(kCheat).motor.position;
    // Over the head, where the spawn's columns rise no more than a step.
    const GlobalCell over_head{static_cast<std::int64_t>(std::floor(feet[0] * 4.0)),
                               static_cast<std::int64_t>(std::floor(feet[1] * 4.0)) + 10,
                               static_cast<std::int64_t>(std::floor(feet[2] * 4.0))};
    const std::int64_t x = g.x + 4, z = g.z;
    const struct {
        const char* name;
        GlobalCell cell;
        const char* reason;
    } cases[] = {
        {"a burst into the air", over_head, "rejected: nothing holds a block there"},
        {"on the ground", {x, ground_top(w, x, z) + 1, z}, "committed"},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        const Counts before = counts(pack());
        // A piece that breaks off becomes a body of its own, so an unchanged number shows that no
        // lay came loose.
        const std::size_t bodies = w.world().bodies().size();
        std::vector<qp::ActionRequest> burst;
        // The ids run on over both cases, 1 to 8 and then 9 to 16. Answers are sorted by id, so
        // the first entry is the lay that was sent first.
        for (int i = 0; i < 8; ++i)
            burst.push_back(at_cell(id++, qp::ActionKind::UseItem, items::kPlank, c.cell));
        const auto answers = answers_of(w, kCheat, burst);
        const bool laid = std::string_view(c.reason) == "committed";
        // One lay of the burst fills the cell; the others find it filled and give their block back.
        EXPECT_EQ(answers.begin()->second, c.reason) << c.name;
        // Refused lays change nothing, so the eight must get the same reason. In the other case
        // the later ones meet a filled cell, and their reasons are left open.
        if (!laid) {
            for (const auto& [request, reason] : answers)
                EXPECT_EQ(reason, c.reason) << c.name << " " << request;
        }
        EXPECT_EQ(w.world().terrain().volume.sample(c.cell)->is_solid(), laid) << c.name;
        EXPECT_EQ(w.world().bodies().size(), bodies) << c.name << ": nothing broke off";
        EXPECT_EQ(counts(pack())[items::kPlank] + (laid ? 1 : 0), before.at(items::kPlank)) << c.name;
    }
}

TEST_F(FairPlay, ALaidBlockLeftHangingByADigInTheSameTickComesBack) {
    const auto g = w.spawn_ground();
    const std::int64_t x = g.x + 4, z = g.z;
    // Read before the first lay, as the planks would raise it. With the ground at 20, the planks
    // go to 21, 22 and 23.
    const std::int64_t top = ground_top(w, x, z);
    const GlobalCell low{x, top + 1, z}, high{x, top + 2, z}, hanging{x, top + 3, z};
    // Laid one after the other, since the upper plank needs the lower one to hold it.
    ASSERT_EQ(answers_of(w, kCheat, {at_cell(1, qp::ActionKind::UseItem, items::kPlank, low)}).at(1), "committed");
    ASSERT_EQ(answers_of(w, kCheat, {at_cell(2, qp::ActionKind::UseItem, items::kPlank, high)}).at(2), "committed");
    // Counted with two planks already in the world, so digging one of them up must show as one
    // more.
    const Counts before = counts(pack());
    const std::size_t bodies = w.world().bodies().size();
    // The cell under the third block goes first, so its lay commits into the air.
    const auto answers = answers_of(w, kCheat,
                                    {at_cell(3, qp::ActionKind::Use, qp::kToolHand, high),
                                     at_cell(4, qp::ActionKind::UseItem, items::kPlank, hanging)});
    ASSERT_EQ(answers.at(3), "committed");
    ASSERT_FALSE(w.world().terrain().volume.sample(high)->is_solid());
    ASSERT_FALSE(w.world().terrain().volume.sample(hanging)->is_solid());
    // The lay may be refused or may commit and break off. Both cost nothing in the end: a refused
    // plank stays in the pack and a broken-off one is returned.
    if (answers.at(4) == "committed") {
        EXPECT_GT(w.world().bodies().size(), bodies) << "the third block broke off";
    }
    // The dug plank comes back, and so does the one that broke off: no cell holds it to dig back.
    EXPECT_EQ(counts(pack())[items::kPlank], before.at(items::kPlank) + 1) << answers.at(4);
}

TEST_F(FairPlay, AThrottledIdAskingSomethingElseIsCharged) {
    const auto g = w.spawn_ground();
    // The depth is separate from the id, so one id can ask for its old cell again or for another.
    const auto dig = [&](std::uint64_t id, std::int64_t depth) {
        return at_cell(id, qp::ActionKind::Use, items::kShovelTool, {g.x + 8, g.y - 12 - depth, g.z});
    };
    do {
        ASSERT_TRUE(w.tick());
    } while (w.tick_count() % 60 != 0);
    std::vector<std::uint64_t> throttled;
    // Uses up the second's budget with no tick in between, which leaves the waiting places full
    // for the checks below.
    for (std::uint64_t id = 1; id <= kActionsPerSecond; ++id)
        if (w.action(kCheat, dig(id, static_cast<std::int64_t>(id))))
            throttled.push_back(id);
    ASSERT_EQ(throttled.size(), kActionsPerSecond - kPendingActionsPerPlayer);
    const auto reason = [&](const qp::ActionRequest& r) {
        const auto answer = w.action(kCheat, r);
        return answer ? std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason : std::string("queued");
    };
    // The budget is spent: a resend goes free, the same id asking another cell or another action pays.
    const std::uint64_t a = throttled[0], b = throttled[1], c = throttled[2];
    // The same id and the same cell as the throttled dig, but a lay: the kind of action alone must
    // make it a new request.
    auto lay = at_cell(b, qp::ActionKind::UseItem, items::kPlank, {g.x + 8, g.y - 12 - static_cast<std::int64_t>(b), g.z});
    EXPECT_EQ(reason(dig(a, 100)), "rejected: more than 30 actions in a second");
    EXPECT_EQ(reason(lay), "rejected: more than 30 actions in a second");
    // "Throttled" rather than "rejected" tells the two limits apart: the waiting places are still
    // full, but the budget wasn't asked.
    EXPECT_TRUE(reason(dig(c, static_cast<std::int64_t>(c))).starts_with("throttled")) << "a resend is not charged";
}

TEST_F(FairPlay, TheThrottledActionsKeptForTheirResendAreTheNewest) {
    const auto g = w.spawn_ground();
    const auto dig = [&](std::uint64_t id) {
        const auto k = static_cast<std::int64_t>(id);
        // The cell follows from the id alone, so asking again is an exact resend. Id 3000 gives
        // offsets of 8, -16 and 3 from the spawn ground.
        return at_cell(id, qp::ActionKind::Use, items::kShovelTool, {g.x + 8 + k % 5, g.y - 12 - k % 7, g.z + k / 7 % 5});
    };
    const auto reason = [&](std::uint64_t id) {
        const auto answer = w.action(kCheat, dig(id));
        return answer ? std::get<qp::ActionOutcome::Rejected>(answer->outcome.value).reason : std::string("queued");
    };
    // A second's budget of fresh ids from `first` on: 8 wait, 22 are throttled and kept.
    const auto burst = [&](std::uint64_t first) {
        // Running to the next second renews the budget and gives the waiting actions of the last
        // burst time to finish, so the next one finds its 8 places free again.
        do {
            ASSERT_TRUE(w.tick());
        } while (w.tick_count() % 60 != 0);
        for (std::uint64_t id = first; id < first + kActionsPerSecond; ++id)
            (void)reason(id);
    };
    // Later bursts under lower ids; each keeps 22, so the fourth pushes out 28 of the 88.
    burst(3000);
    // Of the 88, 60 stay: the first burst loses its 22 and this one its oldest 6. The falling ids
    // show that age decides. If the lowest ids were dropped instead, 3029 would still be known and
    // 1008 would not.
    burst(2000);
    burst(1000);
    burst(100);
    // The newest of the first burst's throttled ids is gone, the oldest of the third's is kept.
    EXPECT_EQ(reason(3000 + kActionsPerSecond - 1), "rejected: more than 30 actions in a second");
    // Id 1008 is the first throttled one of its burst, after the 8 that waited. No tick has run
    // since the last burst, so a kept id still finds the waiting places full and an id no longer
    // kept meets the spent budget.
    EXPECT_TRUE(reason(1000 + kPendingActionsPerPlayer).starts_with("throttled"));
}

TEST(FairPlayAdmin, ADigIsRefusedWhenThePackCouldNotHoldAllItMayGive) {
    // Admin is on because a hand dig is otherwise cut down to one cell's radius and could never
    // threaten the pack's room.
    ServedWorld w = started_world(true);
    ASSERT_TRUE(w.join(kCheat));
    run_ticks(w, 30);
    const auto g = w.spawn_ground();
    const Counts before = counts(*w.pack(kCheat));
    // A hand dig of 8 cells' radius may remove every cell of its 17-cell box: two keep room for
    // 2 x 4913 of each item a dig gives, which leaves 157 of the stones' 9983.
    std::vector<qp::ActionRequest> digs;
    // The centres are 17 cells apart, at -17, 0 and 17 from the spawn, so the boxes touch without
    // overlapping and each dig has its own ground to remove.
    for (std::uint64_t id = 1; id <= 3; ++id)
        digs.push_back(at_cell(id, qp::ActionKind::Use, qp::kToolHand,
                               {g.x + static_cast<std::int64_t>(id) * 17 - 34, g.y - 14, g.z + 20}, 8 * 256));
    // Sent as one burst, so the third is judged while the first two still hold their room: 9983
    // less 9826 leaves 157.
    const auto answers = answers_of(w, kCheat, digs);
    EXPECT_EQ(answers.at(1), "committed");
    EXPECT_EQ(answers.at(2), "committed");
    EXPECT_EQ(answers.at(3), "rejected: the pack has room for 157 more stone and the dig may give 4913");
    // Once they committed the room is free again, and the pack holds what they gave.
    const Counts after = counts(*w.pack(kCheat));
    EXPECT_GT(after.at(items::kStone), before.at(items::kStone));
    // The same request under the same id: a refusal for lack of room isn't final, and the dig goes
    // through once the room is back.
    EXPECT_EQ(answers_of(w, kCheat, {digs[2]}).at(3), "committed");
}

} // namespace
} // namespace fair_play_test
} // namespace brimlet_server
