// The living world played on the real brimlet-server: a player's pack, its tools, blocks, torch
// and crafting as the window sends them; admin requests with and without --admin, a world reset
// every real client installs; reach and the
// floor beside a real headless player; where players are placed; and a client that never asks for
// the baseline.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_protocol/world_item.hpp>

#include "../../brimlet-client/tests/subprocess.hpp"
#include "play_client.hpp"
#include "server_process.hpp"

namespace brimlet_server::play {
namespace {

namespace qp = quarn_protocol;
using brimlet_client::testing::run_process;
using brimlet_client::testing::RunOutput;
using testing::PlayClient;
using testing::read_text;
using testing::ServerProcess;

constexpr std::uint32_t kCatalogue = 2;
// Metres added to the height of the feet to get the point a click is aimed from: feet at 10.00 aim
// from 11.62.
constexpr double kEye = 1.62;
// Compared as a whole string in two tests, so it must match the server's wording exactly.
constexpr const char* kAdminOffText = "admin commands are off on this server (start it with --admin)";

// The process id keeps test runs side by side apart, and `name` keeps apart the servers of one
// run, so it must differ for every server started here.
std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("brimlet-play-" + name + "-" + std::to_string(::getpid()));
}

// A cell of the world's grid, 0.25 m on a side: four cells to the metre when a pose is turned into
// a cell, and 256 brush units to the cell in cut().
struct Cell {
    std::int64_t x = 0, y = 0, z = 0;
};

// Reads "x,y,z", the ground cell at the spawn. For "12,40,-7" the commas are at 2 and 5, which
// gives 12, then two characters from 3 for 40, then the rest for -7.
Cell spawn_cell(const ServerProcess& server) {
    const std::string g = server.spawn_ground();
    const auto a = g.find(','), b = g.rfind(',');
    return {std::stoll(g.substr(0, a)), std::stoll(g.substr(a + 1, b - a - 1)), std::stoll(g.substr(b + 1))};
}

// Item id to count. An item the pack lacks has no entry, and the ordered keys make both the
// comparisons and the log lines built from this map independent of the order in which the server
// lists the stacks.
std::map<std::uint16_t, std::uint32_t> counts(const qp::ProgressionResponse& r) {
    std::map<std::uint16_t, std::uint32_t> out;
    for (const auto& s : r.inventory)
        out[s.item_id] = s.count;
    return out;
}

// Looks at the pack without naming a revision (0), unlike a craft, which passes the revision it
// was decided on.
qp::ProgressionRequest inspect(std::uint64_t id) {
    return {id, kCatalogue, 0, {qp::ProgressionAction::InspectInventory{}}};
}

// What the window sends for a click: aimed from the eye, the server finds the cell.
qp::ActionRequest aimed(const qp::MotionSnapshot& pose, std::uint64_t id, qp::ActionKind kind, std::uint16_t tool,
                        std::array<float, 3> dir) {
    qp::ActionRequest r;
    r.request_id = id;
    // One number serves as both request id and sequence, so the tests hand out rising ids for a
    // client's actions.
    r.sequence = id;
    r.kind = kind;
    r.tool = tool;
    const auto& p = pose.pose.translation;
    r.aim_origin_m = {p[0], p[1] + kEye, p[2]};
    r.aim_dir = dir;
    return r;
}

// What the scripted client sends for a cut: the cell's centre and a radius.
qp::ActionRequest cut(std::uint64_t id, Cell c, std::int64_t radius_cells) {
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.aim_origin_m = {0.0, 1.0, 0.0};
    // Brush units are 256 to a cell, and the 128 moves from the cell's corner to its middle: cell
    // 3 becomes 896, and cell -1 becomes -128, the middle of -256 to 0.
    r.brush.centre = {c.x * 256 + 128, c.y * 256 + 128, c.z * 256 + 128};
    // A radius of 0 leaves just the point at the cell's centre, which is how the lay test names a
    // single cell.
    r.brush.radius = radius_cells * 256;
    return r;
}

// Turns an answer into one comparable text, so a failed expectation prints what the server said. A
// rejection gives the server's own reason, a wait that ran out gives "no answer", and an outcome
// that is neither rejected nor committed reads "accepted".
std::string reason(const std::optional<qp::ActionStatus>& s) {
    if (!s)
        return "no answer";
    if (const auto* r = std::get_if<qp::ActionOutcome::Rejected>(&s->outcome.value))
        return r->reason;
    return std::holds_alternative<qp::ActionOutcome::Committed>(s->outcome.value) ? "committed" : "accepted";
}

// A real headless late joiner until `ticks`; its summary.
struct Player {
    RunOutput output;
    // Stays null if the client wrote no file; text that is not JSON gives a discarded value
    // instead of an exception.
    nlohmann::json summary;
};
// Blocks until the client process exits, which is why the tests run it through std::async whenever
// something else has to happen meanwhile. `ticks` is a tick of the server's count, so callers add
// to tick_estimate(), and `name` must be unique per server because it names the summary file.
Player headless(const ServerProcess& server, const std::string& name, std::uint64_t ticks,
                std::vector<std::string> extra = {}) {
    const auto summary = server.dir() / (name + ".json");
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--late-join", "--run-ticks", std::to_string(ticks), "--summary-json", summary.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    Player p;
    p.output = run_process(BRIMLET_CLIENT_BIN, args, {.env = {{"QUARN_LOG", "warn"}}, .cwd = server.dir().string()});
    std::ifstream in(summary);
    if (in)
        p.summary = nlohmann::json::parse(in, nullptr, false);
    return p;
}

// The client's last world hash has to be one the server logged; which line does not matter, as the
// client may stop at any point between two changes. The ASSERT leaves only this helper, so the
// calling test goes on after a failure here.
void expect_passed_in_log(const ServerProcess& server, const Player& p) {
    ASSERT_EQ(p.output.code, 0) << p.output.out << p.output.err;
    EXPECT_EQ(p.summary.value("result", ""), "passed");
    const std::string hash = p.summary.value("final_world_hash", "");
    bool logged = false;
    for (const auto& [tick, h] : server.hashes())
        logged = logged || h == hash;
    EXPECT_TRUE(logged) << hash << "\n" << read_text(server.dir() / "hashes.txt");
}

// Waits until the hash log holds more than `lines` lines.
bool hash_log_grows(const ServerProcess& server, std::size_t lines) {
    // Up to 100 looks 50 ms apart, about 5 s. Callers count the lines before they send the action,
    // or a quick server could log the change first and the wait would run out.
    for (int i = 0; i < 100; ++i) {
        if (server.hashes().size() > lines)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Whole seasons elapsed plus the starting offset, wrapped to 0 to 3: a clock of 250 ms with
// seasons of 100 ms and offset 3 gives (2 + 3) % 4 = 1. A length of 0 is taken as 1 so that it
// cannot divide by zero. The division is done in integers, so the result can be compared exactly.
double season_of(const qp::WeatherState& s) {
    return static_cast<double>((s.clock_ms / std::max<std::uint64_t>(s.season_length_ms, 1) + s.season_offset) % 4);
}

// Two players share the server, and their packs must not mix: the record-level one digs, lays,
// lights and crafts here while a real client crafts from its own pack. The first pack's counts are
// edited into the expected ones step by step and compared at the end.
TEST(BrimletServerPlay, APlayerDigsBuildsLightsATorchAndCraftsFromItsPack) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("pack"));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t start = server.tick_estimate();
    // The real client looks into its fresh pack and crafts a stone block at its join.
    auto real = std::async(std::launch::async, [&] {
        // Recipe 2 once, against revision 1, the pack as it stands at the join; the counts
        // expected of it are checked near the end of the test.
        return headless(server, "real", start + 900,
                        {"--inspect-inventory", "--craft", "2:1", "--inventory-revision", "1"});
    });

    PlayClient c(server);
    ASSERT_TRUE(c.joined()) << c.error();
    const auto pose = c.pose_of(c.player());
    ASSERT_TRUE(pose.has_value());

    // Tab: the pack as it starts.
    ASSERT_TRUE(c.send(inspect(1)));
    const auto first = c.response_to(1);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Inventory>(first->outcome.value));
    auto before = counts(*first);
    EXPECT_EQ(before, (std::map<std::uint16_t, std::uint32_t>{
                          {1, 8}, {2, 16}, {3, 16}, {4, 16}, {5, 8}, {6, 4}, {7, 1}, {8, 1}}));

    // A left click with the shovel (tool 6) at the ground ahead of the feet.
    std::size_t lines = server.hashes().size();
    // From 1.62 m up, this direction meets level ground 1.62 * 0.6 = 0.97 m from the feet. The
    // block below is aimed with the x turned round, so it does not land in the hole dug here.
    ASSERT_TRUE(c.send(aimed(*pose, 2, qp::ActionKind::Use, 6, {0.6f, -1.0f, 0.0f})));
    EXPECT_EQ(reason(c.status_of(2)), "committed");
    EXPECT_TRUE(hash_log_grows(server, lines)) << "the dig changed the world hash";

    // A stone block chosen in the pack, laid at the ground on the other side.
    lines = server.hashes().size();
    ASSERT_TRUE(c.send(aimed(*pose, 3, qp::ActionKind::UseItem, 4, {-0.6f, -1.0f, 0.0f})));
    EXPECT_EQ(reason(c.status_of(3)), "committed");
    EXPECT_TRUE(hash_log_grows(server, lines)) << "the block changed the world hash";

    // T: a torch, which every client sees burning among the world's items.
    ASSERT_TRUE(c.send(aimed(*pose, 4, qp::ActionKind::Place, qp::kToolTorch, {0.0f, -1.0f, 0.6f})));
    const auto torch = c.status_of(4);
    // Must hold before the next line, since std::get throws on an outcome that is not Committed.
    ASSERT_EQ(reason(torch), "committed");
    const std::uint64_t torch_id = std::get<qp::ActionOutcome::Committed>(torch->outcome.value).id;
    // The search starts from the join's first record, so an update that overtook the torch's own
    // status is still found. The committed id is what ties the item to this torch.
    const auto burning = c.wait_for<qp::WorldItemUpdate>([&](const qp::WorldItemUpdate& u) {
        for (const auto& item : u.items)
            if (item.id == torch_id && item.fuel && *item.fuel > 0.0f)
                return true;
        return false;
    });
    EXPECT_TRUE(burning.has_value()) << "the torch burns for every client";

    // The book: a log into six sticks, at the pack's revision.
    ASSERT_TRUE(c.send(inspect(5)));
    // The dig, the block and the torch have each changed the pack since the first look, so the
    // craft needs the revision read here and not the one from the start.
    const auto now = c.response_to(5);
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(c.send(qp::ProgressionRequest{6, kCatalogue, now->inventory_revision, {qp::ProgressionAction::Craft{3, 1}}}));
    const auto crafted = c.response_to(6);
    ASSERT_TRUE(crafted.has_value());
    EXPECT_TRUE(std::holds_alternative<qp::ProgressionOutcome::Crafted>(crafted->outcome.value));
    auto after = counts(*crafted);
    EXPECT_GE(after[3], before[3]) << "a dig into stone gives a stone, into soil nothing";
    // What the dig yields depends on the ground it hit, so stones are only checked not to have
    // dropped and are then taken out of both sides. The other items can be compared exactly.
    after.erase(3);
    before.erase(3);
    before[1] -= 1;  // the log crafted
    before[5] += 6;  // into six sticks
    before[4] -= 1;  // the block laid
    before[6] -= 1;  // the torch lit
    // Comparing the whole map also shows that nothing else moved: items 7 and 8 must still be
    // there, one of each.
    EXPECT_EQ(after, before);
    // Not enough logs for a hundred crafts of planks: the book says why.
    ASSERT_TRUE(c.send(qp::ProgressionRequest{7, kCatalogue, crafted->inventory_revision, {qp::ProgressionAction::Craft{1, 60}}}));
    // Seven logs are left by now, the 8 from the start less the one made into sticks.
    const auto short_of = c.response_to(7);
    ASSERT_TRUE(short_of.has_value());
    EXPECT_EQ(std::get<qp::ProgressionOutcome::Rejected>(short_of->outcome.value).reason,
              qp::ProgressionRejection::InsufficientItems);

    // What the log must say of this player's pack: each revision once, as it first goes out (the
    // join's, the one after the dig, the block and the torch, the crafted one); the refusal and a
    // look at that revision add none.
    ASSERT_TRUE(c.send(inspect(8)));
    ASSERT_TRUE(c.response_to(8).has_value());
    std::ostringstream player;
    // The id is printed in hex with its prefix: an upper session half of 1 gives 0x1000000000001.
    // As part of the searched text, it keeps the real client's pack lines out of the comparison.
    player << "player " << std::showbase << std::hex << c.player() << " pack revision ";
    const std::string said = player.str();
    // Rebuilds the server's log line from a response. The first pack's line ends in ": 1x8 2x16
    // 3x16 4x16 5x8 6x4 7x1 8x1"; the revision goes through to_string and so stays decimal
    // although the stream before it is set to hex.
    const auto line_of = [&](const qp::ProgressionResponse& r) {
        std::string line = said + std::to_string(r.inventory_revision) + ":";
        for (const auto& [item, count] : counts(r))
            line += " " + std::to_string(item) + "x" + std::to_string(count);
        return line;
    };
    const std::vector<std::string> sent{line_of(*first), line_of(*now), line_of(*crafted)};

    // The real client has to finish before the server is stopped, or it would lose its connection
    // halfway through its run.
    const Player r = real.get();
    expect_passed_in_log(server, r);
    const auto& responses = r.summary["progression_responses"];
    // One response for the look and one for the craft; the count is asserted because both are
    // indexed below.
    ASSERT_EQ(responses.size(), 2u) << r.summary.dump();
    EXPECT_EQ(responses[0].value("outcome", ""), "Inventory");
    EXPECT_EQ(responses[1].value("outcome", ""), "Crafted");
    std::map<int, int> made;
    for (const auto& stack : responses[1]["inventory"])
        made[stack.value("item_id", 0)] = stack.value("count", 0);
    // From 16 stones and 16 blocks, 16 - 4 = 12 and 16 + 1 = 17.
    EXPECT_EQ(made[3], 12) << "four stones";
    EXPECT_EQ(made[4], 17) << "into one more stone block";
    // Stopped before its output is read, so no pack line can come after the comparison.
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> logged;
    std::istringstream out(server.output());
    for (std::string line; std::getline(out, line);)
        if (const auto at = line.find(said); at != std::string::npos)
            logged.push_back(line.substr(at));
    EXPECT_EQ(logged, sent);
}

// Follows the planks through refusal, laying and digging: 16 stay 16 after eight refused lays,
// become 15 once one is laid on the ground, and are 16 again when it is dug out.
TEST(BrimletServerPlay, LaysIntoTheAirAreRefusedAndABlockLaidOnTheGroundDigsBack) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("lay"));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    PlayClient c(server);
    ASSERT_TRUE(c.joined()) << c.error();
    const auto pose = c.pose_of(c.player());
    ASSERT_TRUE(pose.has_value());
    ASSERT_TRUE(c.send(inspect(1)));
    const auto first = c.response_to(1);
    ASSERT_TRUE(first.has_value());
    const auto planks = counts(*first)[2];
    ASSERT_EQ(planks, 16u);

    // Eight lays of a plank (item 2) at one cell 1.5 m over the ground beside the player.
    const auto& feet = pose->pose.translation;
    // std::floor and not a plain cast, which would round negative coordinates towards zero: z =
    // -0.3 lies in cell -2, but a cast of -1.2 gives -1. Six cells up are the 1.5 m and two cells
    // along x are 0.5 m, clear of the player's own column.
    const Cell air{static_cast<std::int64_t>(std::floor(feet[0] * 4.0)) + 2,
                   static_cast<std::int64_t>(std::floor(feet[1] * 4.0)) + 6,
                   static_cast<std::int64_t>(std::floor(feet[2] * 4.0))};
    for (std::uint64_t id = 10; id < 18; ++id) {
        // Starts from a cut so that the brush names the cell itself, without an aim; kind and tool
        // then make it a lay of item 2.
        qp::ActionRequest lay = cut(id, air, 0);
        lay.kind = qp::ActionKind::UseItem;
        lay.tool = 2;
        ASSERT_TRUE(c.send(lay));
    }
    // All eight are sent before the first answer is read, so the server meets them as a burst.
    // Answers are matched by id, so their order does not matter.
    for (std::uint64_t id = 10; id < 18; ++id)
        EXPECT_EQ(reason(c.status_of(id)), "rejected: nothing holds a block there") << id;
    ASSERT_TRUE(c.send(inspect(2)));
    const auto kept = c.response_to(2);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(counts(*kept)[2], planks) << "the pack keeps its planks";

    // Aimed at the ground the plank rests on its face; the shovel (tool 6) aimed the same way
    // digs it out again, and the pack has its plank back.
    ASSERT_TRUE(c.send(aimed(*pose, 20, qp::ActionKind::UseItem, 2, {0.6f, -1.0f, 0.0f})));
    EXPECT_EQ(reason(c.status_of(20)), "committed");
    ASSERT_TRUE(c.send(inspect(3)));
    const auto laid = c.response_to(3);
    ASSERT_TRUE(laid.has_value());
    EXPECT_EQ(counts(*laid)[2], planks - 1);
    // The pose and direction are those of the lay, so the plank now stands first on the line of
    // aim, in front of the ground it rests on.
    ASSERT_TRUE(c.send(aimed(*pose, 21, qp::ActionKind::Use, 6, {0.6f, -1.0f, 0.0f})));
    EXPECT_EQ(reason(c.status_of(21)), "committed");
    ASSERT_TRUE(c.send(inspect(4)));
    const auto dug = c.response_to(4);
    ASSERT_TRUE(dug.has_value());
    EXPECT_EQ(counts(*dug)[2], planks) << "the dig gives the plank back";
    EXPECT_EQ(server.stop(), 0);
}

// The same request goes to a server without the flag and to one with it. In the first the refusal
// must carry the exact text; in the second the change must reach the player who did not ask as
// well as the one who did.
TEST(BrimletServerPlay, AdminRequestsAreRefusedWithoutAdminAndASeasonReachesEveryClientWithIt) {
    {
        // The inner scope ends this server and its client before the second server starts.
        ServerProcess closed(BRIMLET_SERVER_BIN, scratch("closed"));
        ASSERT_TRUE(closed.wait_ready()) << closed.output();
        PlayClient c(closed);
        ASSERT_TRUE(c.joined()) << c.error();
        ASSERT_TRUE(c.send(qp::AdminRequest{11, {qp::AdminCommand::SetSeason{3}}}));
        const auto status = c.wait_for<qp::AdminStatus>([](const qp::AdminStatus& s) { return s.request_id == 11; });
        ASSERT_TRUE(status.has_value());
        EXPECT_FALSE(status->accepted);
        EXPECT_EQ(status->message, kAdminOffText);
    }
    ServerProcess open(BRIMLET_SERVER_BIN, scratch("open"), {"--admin"});
    ASSERT_TRUE(open.wait_ready()) << open.output();
    PlayClient a(open), b(open);
    ASSERT_TRUE(a.joined()) << a.error();
    ASSERT_TRUE(b.joined()) << b.error();
    // Takes any snapshot, in practice the first since the join, so it shows the season before the
    // change. It is b that is asked here, and a that sends the request.
    const auto autumn = b.wait_for<qp::WeatherSnapshot>([](const qp::WeatherSnapshot&) { return true; });
    ASSERT_TRUE(autumn.has_value());
    ASSERT_EQ(season_of(autumn->state), 2.0) << "the world starts in autumn";
    ASSERT_TRUE(a.send(qp::AdminRequest{12, {qp::AdminCommand::SetSeason{3}}}));
    const auto status = a.wait_for<qp::AdminStatus>([](const qp::AdminStatus& s) { return s.request_id == 12; });
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->accepted) << status->message;
    for (PlayClient* c : {&a, &b}) {
        // The autumn snapshots are still among the records, so the predicate has to name the
        // season; accepting any snapshot would return the old one at once.
        const auto winter = c->wait_for<qp::WeatherSnapshot>(
            [](const qp::WeatherSnapshot& w) { return season_of(w.state) == 3.0; }, std::chrono::seconds(5));
        EXPECT_TRUE(winter.has_value()) << "every client's weather turns to winter";
    }
    EXPECT_EQ(open.stop(), 0);
}

// One player digs a shaft under the spawn while a real client stays joined, and a third joins once
// the shaft is there. It checks the reach limit, the floor that refuses cuts, that the digger
// lands on that floor, and that new players are not dropped into the shaft.
TEST(BrimletServerPlay, BesideARealPlayerNoCutReachesFarOrThroughTheFloor) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("floor"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const Cell g = spawn_cell(server);
    PlayClient digger(server);
    ASSERT_TRUE(digger.joined()) << digger.error();
    // Waits until the server reports a motion for the digger, so that it has a place in the world
    // before its reach is tested.
    ASSERT_TRUE(digger.pose_of(digger.player()).has_value());
    const std::uint64_t start = server.tick_estimate();
    // A future from std::async waits in its destructor. Being declared after the server, it is
    // destroyed first, so even an early return lets the client finish before the server goes.
    auto real = std::async(std::launch::async, [&] { return headless(server, "real", start + 1500); });

    // 160 cells of 0.25 m are the 40 m.
    ASSERT_TRUE(digger.send(cut(1, {g.x + 160, g.y, g.z}, 1)));
    EXPECT_EQ(reason(digger.status_of(1)), "rejected: out of reach") << "a cut 40 m away";

    // Thirty cuts straight down at the spawn, a second apart: the digger falls with its shaft.
    std::map<std::string, int> answers;
    for (std::uint64_t i = 0; i < 30; ++i) {
        // Each cut is centred 7 cells lower than the last until it is held at 0: from g.y = 40 the
        // heights run 40, 33, 26, 19, 12, 5, then 0 for the rest. With a radius of 4 cells the
        // cuts overlap, so no layer is left between them to stop the fall.
        const std::int64_t y = std::max<std::int64_t>(g.y - static_cast<std::int64_t>(i) * 7, 0);
        ASSERT_TRUE(digger.send(cut(100 + i, {g.x, y, g.z}, 4)));
        ++answers[reason(digger.status_of(100 + i))];
        // The digger has to come down by about 1.75 m, or the next cut would be out of its reach;
        // free fall at 9.81 m/s² takes close to 0.6 s for that.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    for (const auto& [text, n] : answers)
        std::printf("%d x %s\n", n, text.c_str());
    // More than five commits show that the shaft really got deep. Reading a text that never came
    // adds it with 0, so these lines also work when an answer is absent.
    EXPECT_GT(answers["committed"], 5);
    EXPECT_GT(answers["rejected: the arena's floor cannot be dug"], 0);
    // The two texts must account for all 30 cuts, so a single "out of reach" or "no answer" fails
    // the test.
    EXPECT_EQ(answers["committed"] + answers["rejected: the arena's floor cannot be dug"], 30);
    // On the floor at the shaft's bottom, not fallen out of the world and put back at the spawn.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto bottom = digger.pose_of(digger.player());
    ASSERT_TRUE(bottom.has_value());
    EXPECT_LT(bottom->pose.translation[1], 2.0);
    // The lower bound tells standing on the floor from sinking into it; the upper one shows that
    // the digger went down with the shaft.
    EXPECT_GE(bottom->pose.translation[1], 0.2);
    EXPECT_EQ(server.output().find("fell out of the world"), std::string::npos) << server.output();

    // A player who joins now stands on the ground beside the shaft and stays there.
    PlayClient late(server);
    ASSERT_TRUE(late.joined()) << late.error();
    const auto placed = late.pose_of(late.player());
    ASSERT_TRUE(placed.has_value());
    // The top face of the ground cell: for g.y = 40, feet stand at 41 * 0.25 = 10.25 m. The 1.5 m
    // of slack allows lower ground beside the shaft but not a place down in it.
    const double spawn_feet = static_cast<double>(g.y + 1) * 0.25;
    EXPECT_GT(placed->pose.translation[1], spawn_feet - 1.5);
    // Three seconds give a player placed over the edge time to fall, which the 0.3 m tolerance
    // below would then show.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto stayed = late.pose_of(late.player());
    EXPECT_NEAR(stayed->pose.translation[1], placed->pose.translation[1], 0.3);

    // Collected while the server still runs. This client was joined during the digging, so its
    // last hash shows that it followed the cuts.
    expect_passed_in_log(server, real.get());
    EXPECT_EQ(server.stop(), 0);
}

TEST(BrimletServerPlay, TwoPlayersJoiningAtOnceStandApart) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("apart"));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    // Both constructors run at once, so the joins overlap and the server has to place two players
    // together. PlayClient can be neither copied nor moved, hence the pointers.
    auto first = std::async(std::launch::async, [&] { return std::make_unique<PlayClient>(server); });
    auto second = std::async(std::launch::async, [&] { return std::make_unique<PlayClient>(server); });
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a->joined()) << a->error();
    ASSERT_TRUE(b->joined()) << b->error();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto pa = a->pose_of(a->player());
    // Asked of a, not of b: it also shows that one player is sent the other's motion.
    const auto pb = a->pose_of(b->player());
    ASSERT_TRUE(pa && pb);
    const auto& p = pa->pose.translation;
    const auto& q = pb->pose.translation;
    // Two capsules of 0.3 m radius overlap nearer than 0.6 m.
    EXPECT_GE(std::hypot(p[0] - q[0], p[2] - q[2]), 0.6) << "side by side, not one inside the other";
    EXPECT_NEAR(p[1], q[1], 1.0) << "both on the ground by the spawn";
    EXPECT_EQ(server.stop(), 0);
}

// Runs the real client without the --late-join that headless() adds. The run must fail by itself,
// with the reason in the client's output and in the server's; the 1500 ticks are only the length
// it would have run.
TEST(BrimletServerPlay, AClientThatAsksForNoBaselineIsToldWhyAndPrintsIt) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("no-baseline"));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    std::vector<std::string> args = server.client_args();
    args.insert(args.end(), {"--run-ticks", "1500"});
    const auto run = run_process(BRIMLET_CLIENT_BIN, args, {.env = {}, .cwd = server.dir().string()});
    EXPECT_NE(run.code, 0);
    const std::string said = "this server serves a living world: join it with --late-join to receive its baseline";
    // Both streams are searched, so it does not matter which one the client prints to.
    EXPECT_NE((run.out + run.err).find(said), std::string::npos) << run.out << run.err;
    EXPECT_NE(server.output().find(said), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
}

// The hash log tells the story: the first line is the start, the second the cut, and a later one
// must equal the first again. The cut comes first because a reset of an untouched world would show
// no difference.
TEST(BrimletServerPlay, AnAdminResetReachesEveryRealClientAndIsRefusedWithoutAdmin) {
    {
        ServerProcess closed(BRIMLET_SERVER_BIN, scratch("reset-closed"));
        ASSERT_TRUE(closed.wait_ready()) << closed.output();
        PlayClient c(closed);
        ASSERT_TRUE(c.joined()) << c.error();
        ASSERT_TRUE(c.send(qp::AdminRequest{21, {qp::AdminCommand::ResetWorld{}}}));
        const auto status = c.wait_for<qp::AdminStatus>([](const qp::AdminStatus& s) { return s.request_id == 21; });
        ASSERT_TRUE(status.has_value());
        EXPECT_FALSE(status->accepted);
        EXPECT_EQ(status->message, kAdminOffText);
        EXPECT_EQ(closed.stop(), 0);
    }

    ServerProcess server(BRIMLET_SERVER_BIN, scratch("reset"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    // Read before anyone can dig, so it is the hash of the world as it started.
    const auto start_hash = server.hashes().at(0).second;
    const Cell g = spawn_cell(server);
    PlayClient digger(server);
    ASSERT_TRUE(digger.joined()) << digger.error();
    ASSERT_TRUE(digger.pose_of(digger.player()).has_value());
    // A small cut one cell down and two cells to the side of the spawn, well within reach.
    ASSERT_TRUE(digger.send(cut(1, {g.x + 2, g.y - 1, g.z}, 2)));
    ASSERT_EQ(reason(digger.status_of(1)), "committed");

    // Two real late joiners; one asks for the reset once both hold the dug world.
    const std::uint64_t start = server.tick_estimate();
    // 240 ticks, about 4 s, for both clients to start, join and install the dug world; the run
    // then goes on for as long again so that the reset can arrive and settle.
    const std::uint64_t reset_at = start + 240;
    auto asker = std::async(std::launch::async, [&] {
        return headless(server, "asker", start + 480, {"--admin-reset-at", std::to_string(reset_at)});
    });
    auto other = std::async(std::launch::async, [&] { return headless(server, "other", start + 480); });

    // The record-level player is sent the fresh world as a world reset too.
    const auto begin = digger.wait_for<qp::BaselineBegin>(
        [](const qp::BaselineBegin& b) { return (b.transfer_id & (std::uint64_t{1} << 62)) != 0; },
        std::chrono::seconds(30));
    EXPECT_TRUE(begin.has_value()) << server.output();

    const std::string done = "the world is reset: it stands as it started, every player by the spawn";
    const Player a = asker.get();
    const Player b = other.get();
    for (const Player* p : {&a, &b}) {
        expect_passed_in_log(server, *p);
        // Exactly one: the reset counts apart from the baseline installed at the join, and it must
        // not be delivered twice.
        EXPECT_EQ(p->summary.value("world_resets_installed", 0), 1) << p->output.err;
        EXPECT_EQ(p->summary.value("baseline_transfer_failures", 0), 0) << p->output.err;
    }
    EXPECT_NE(a.output.err.find("admin request 1 accepted: " + done), std::string::npos) << a.output.err;
    const auto hashes = server.hashes();
    // Start, cut and reset make at least three lines; the search below starts at the third and
    // relies on this.
    ASSERT_GE(hashes.size(), 3u) << read_text(server.dir() / "hashes.txt");
    EXPECT_NE(hashes.at(1).second, start_hash) << "the cut changed the world";
    // The fresh world counts its ticks on from the old one's.
    const bool back = std::any_of(hashes.begin() + 2, hashes.end(), [&](const auto& line) {
        return line.first > hashes.at(1).first && line.second == start_hash;
    });
    // A line counts only if it has the starting hash and a later tick than the cut, so a reset
    // that set the clock back would not pass.
    EXPECT_TRUE(back) << "the reset world is the started one\n" << read_text(server.dir() / "hashes.txt");
    EXPECT_EQ(server.stop(), 0);
}

// Aims joins at the moments around a reset, when a player could be given the old world, the new
// one, or the old one and then its replacement. Whichever it was, the client must end on a hash
// that the server logged.
TEST(BrimletServerPlay, PlayersJoiningAroundAWorldResetEndWithAHashOfTheLog) {
    ServerProcess server(BRIMLET_SERVER_BIN, scratch("reset-join"), {"--admin"});
    ASSERT_TRUE(server.wait_ready()) << server.output();
    const std::uint64_t start = server.tick_estimate();
    // The reset comes about 2 s in; the others join before, while and after it is carried out.
    auto asker = std::async(std::launch::async, [&] {
        // All runs end at the same tick, 300 after the reset, which leaves even the latest joiner
        // time to receive its baseline.
        return headless(server, "asker", start + 420, {"--admin-reset-at", std::to_string(start + 120)});
    });
    std::vector<std::future<Player>> joiners;
    // The delays crowd between 3.0 and 3.4 s, with one clearly earlier and one clearly later. The
    // delay is captured by value, since the loop variable is gone by the time the task uses it;
    // the server outlives the tasks and is taken by reference.
    for (const int delay_ms : {2600, 3000, 3200, 3300, 3400, 4200})
        joiners.push_back(std::async(std::launch::async, [&server, start, delay_ms] {
            return headless(server, "join-" + std::to_string(delay_ms), start + 420,
                            {"--connect-delay-ms", std::to_string(delay_ms)});
        }));
    const Player a = asker.get();
    expect_passed_in_log(server, a);
    EXPECT_EQ(a.summary.value("world_resets_installed", 0), 1) << a.output.err;
    for (auto& joiner : joiners) {
        const Player p = joiner.get();
        expect_passed_in_log(server, p);
        EXPECT_EQ(p.summary.value("baseline_transfer_failures", 0), 0) << p.output.err;
        // None or one: a client that joins after the reset gets the fresh world as its baseline
        // and has no reset to install.
        EXPECT_LE(p.summary.value("world_resets_installed", 0), 1) << p.output.err;
    }
    // Looks for the server's own line, so the joins are known to have met a reset that was carried
    // out.
    EXPECT_NE(server.output().find("the world is reset to its start"), std::string::npos) << server.output();
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
} // namespace brimlet_server::play
