// A player in the real brimlet-client window, under the test run's display, on the real
// brimlet-server, by the window's real input (keys, pointer moves and clicks sent over X): the
// pack opens (Tab), its shovel is picked by a click on its cell, a left click digs the ground ahead,
// T lights a torch there, and the book (B) crafts a log into sticks by clicks and drags. Each verb
// is waited for by what it changes: the pack's counts as the server logs each revision it sends
// the open pack, and the shovel's cell as the window draws it once the shovel is in hand. The
// window's last world hash is one the server logged.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brimlet/pack_view/pack_view.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>

#include "server_process.hpp"

#include "../../brimlet-client/tests/x_player.hpp"

namespace brimlet_server {
namespace {

using namespace std::chrono_literals;
using brimlet_client::testing::x_player_count;
using brimlet_client::testing::x_player_pixels_differing;
using brimlet_client::testing::x_player_read;
using brimlet_client::testing::x_player_until;
using brimlet_client::testing::x_player_wait_exit;
using brimlet_client::testing::XPlayer;
using testing::read_text;
using testing::ServerProcess;
namespace hud = quarn_client::window::hud;

/// Item id to count, in the pack's order.
using Pack = std::vector<std::pair<int, int>>;

// The pack of every "pack revision R: ITEMxCOUNT ..." line the server logged, in order: one for
// each revision it sent the open pack (this test's window is its only player).
std::vector<Pack> packs_sent(const std::string& out) {
    static const std::regex kLine("pack revision [0-9]+:((?: [0-9]+x[0-9]+)*)");
    static const std::regex kStack("([0-9]+)x([0-9]+)");
    std::vector<Pack> packs;
    for (std::sregex_iterator it(out.begin(), out.end(), kLine), end; it != end; ++it) {
        const std::string stacks = (*it)[1].str();
        Pack pack;
        for (std::sregex_iterator s(stacks.begin(), stacks.end(), kStack); s != end; ++s)
            pack.emplace_back(std::stoi((*s)[1].str()), std::stoi((*s)[2].str()));
        packs.push_back(pack);
    }
    return packs;
}

int count_of(const Pack& pack, int item) {
    for (const auto& [id, count] : pack)
        if (id == item)
            return count;
    return 0;
}

std::optional<std::size_t> cell_of(const Pack& pack, int item) {
    for (std::size_t i = 0; i < pack.size(); ++i)
        if (pack[i].first == item)
            return i;
    return std::nullopt;
}

// The world hash of the journal's "stopped" line.
std::string stopped_hash(const std::string& journal) {
    static const std::regex kStopped("\"event\":\"stopped\".*hash=([0-9a-f]{64})");
    std::smatch m;
    return std::regex_search(journal, m, kStopped) ? m[1].str() : std::string();
}

// The feet of the window's periodic reports ("| feet (x, y, z) m"), in order.
std::vector<std::string> feet_reported(const std::string& err) {
    static const std::regex kFeet("\\| feet \\(([-0-9., ]*)\\) m");
    std::vector<std::string> feet;
    for (std::sregex_iterator it(err.begin(), err.end(), kFeet), end; it != end; ++it)
        feet.push_back((*it)[1].str());
    return feet;
}

// Items: 1 Log, 3 Stone, 5 Stick, 6 Fire pit, 7 Shovel; blueprint 3 is a log into six sticks.
constexpr int kLog = 1, kStone = 3, kStick = 5, kFirePit = 6, kShovel = 7;
constexpr std::uint16_t kSticksFromALog = 3;

// The client in its own process, its streams in files of the test's folder.
class WindowClient {
public:
    WindowClient(const std::vector<std::string>& args, const std::filesystem::path& dir)
        : m_out((dir / "window.out").string()), m_err((dir / "window.err").string()) {
        m_pid = ::fork();
        if (m_pid == 0) {
            if (!std::freopen(m_out.c_str(), "w", stdout) || !std::freopen(m_err.c_str(), "w", stderr))
                ::_exit(127);
            ::setenv("QUARN_WINDOW_SIZE", "320x180", 1);
            ::setenv("QUARN_AUDIO", "0", 1);
            ::unsetenv("QUARN_LOG");
            ::unsetenv("QUARN_LOG_FILE");
            if (::chdir(dir.c_str()) != 0)
                ::_exit(127);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~WindowClient() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    WindowClient(const WindowClient&) = delete;
    WindowClient& operator=(const WindowClient&) = delete;

    pid_t pid() const { return m_pid; }
    std::string out() const { return x_player_read(m_out); }
    std::string err() const { return x_player_read(m_err); }
    /// The exit code once the process ended within `limit`.
    std::optional<int> wait(std::chrono::seconds limit) { return x_player_wait_exit(m_pid, limit); }

private:
    std::string m_out, m_err;
    pid_t m_pid = -1;
};

// The player's hands with what comes back: drawn frames are counted by the window's periodic
// reports (at most two a second, each from a frame), the pack's counts by the server's lines of
// what it sent, and what the window shows by its pixels.
class Hands {
public:
    Hands(XPlayer& x, WindowClient& client, const ServerProcess& server) : m_x(x), m_client(client), m_server(server) {}

    std::size_t reports() const { return feet_reported(m_client.err()).size(); }
    std::vector<Pack> packs() const { return packs_sent(m_server.output()); }

    /// Waits until the window has drawn `frames` more reported frames.
    bool frames(std::size_t frames) {
        const std::size_t from = reports();
        return x_player_until(60s, [&] { return reports() >= from + frames; });
    }

    /// Opens the pack (Tab) or the book (B) from the world, pressing again as a player would when
    /// nothing opens: an open panel lets the pointer go. Then it waits until the panel has slid
    /// fully open.
    bool open(KeySym key) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (!m_x.capture())
                continue;
            m_x.key(key);
            if (x_player_until(20s, [&] { return !m_x.captured(); }))
                return frames(4);
        }
        return false;
    }

    /// Waits until the window has drawn `frames` more reported frames; whether it held the pointer
    /// all the while.
    bool pointer_held_for(std::size_t frames) {
        const std::size_t from = reports();
        bool held = true;
        x_player_until(60s, [&] {
            held = held && m_x.captured();
            return reports() >= from + frames;
        });
        return held;
    }

    /// While the pack or book is open: waits for a pack whose counts `holds` accepts.
    std::optional<Pack> until_pack(const std::function<bool(const Pack&)>& holds,
                                   std::chrono::seconds limit) {
        std::optional<Pack> found;
        x_player_until(limit, [&] {
            const auto all = packs();
            if (!all.empty() && holds(all.back()))
                found = all.back();
            return found.has_value();
        });
        return found;
    }

    /// The pointer at a point of the UI, then drawn frames, so that a click acts on what lies
    /// under it; again when the pointer was taken away meanwhile.
    void point(hud::Vec2 at) {
        const int x = static_cast<int>(at.x), y = static_cast<int>(at.y);
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_x.point(x, y);
            frames(2);
            if (m_x.at(x, y))
                return;
        }
    }
    /// A click on a point of the UI.
    void click(hud::Vec2 at) {
        point(at);
        m_x.click();
    }

    /// What the window draws in `r`.
    std::vector<std::uint32_t> shown(const hud::Rect& r) {
        return m_x.pixels(static_cast<int>(r.min.x), static_cast<int>(r.min.y), static_cast<int>(r.size.x),
                          static_cast<int>(r.size.y));
    }
    /// What the window draws in `r` once two frames apart show it alike.
    std::vector<std::uint32_t> settled(const hud::Rect& r) {
        std::vector<std::uint32_t> now = shown(r), before;
        x_player_until(60s, [&] {
            before = std::move(now);
            frames(1);
            now = shown(r);
            return !now.empty() && x_player_pixels_differing(before, now) == 0;
        });
        return now;
    }

private:
    XPlayer& m_x;
    WindowClient& m_client;
    const ServerProcess& m_server;
};

hud::Vec2 centre_of(const hud::Rect& r) { return {r.min.x + 0.5f * r.size.x, r.min.y + 0.5f * r.size.y}; }

TEST(BrimletServerWindowPlayer, DigsBuildsLightsATorchAndCraftsThroughTheWindow) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "needs a display";
    XPlayer x;
    ASSERT_TRUE(x.ready()) << "the display does not answer or has no XTest";
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-window-player-" + std::to_string(::getpid()));
    ServerProcess server(BRIMLET_SERVER_BIN, dir, {"--seed", "9"});
    ASSERT_TRUE(server.wait_ready()) << server.output();

    // The tour only turns the view 70 degrees down at the spawn (the landing it asks for lands
    // the camera on the player where it stands) and hands the window over.
    std::vector<std::string> args{BRIMLET_CLIENT_BIN};
    for (const auto& a : server.client_args())
        args.push_back(a);
    const auto journal = dir / "window.jsonl";
    args.insert(args.end(), {"--late-join", "--interactive", "--shots", "32.1,54.5,32.1,0,-70; walk; play",
                             "--shots-dir", (dir / "shots").string(), "--log-json", journal.string()});
    WindowClient client(args, dir);
    ASSERT_TRUE(x.find([&](pid_t pid) { return pid == client.pid(); }, 120s)) << client.err().substr(0, 4000);
    x.to_corner();
    ASSERT_TRUE(x_player_until(240s, [&] {
        return client.out().find("capture tour complete") != std::string::npos;
    })) << client.out().substr(0, 4000);
    // Standing: two reports in a row with the same feet.
    ASSERT_TRUE(x_player_until(120s, [&] {
        const auto feet = feet_reported(client.err());
        return feet.size() >= 2 && feet[feet.size() - 1] == feet[feet.size() - 2];
    })) << client.err().substr(0, 4000);

    Hands hands(x, client, server);
    const auto [width, height] = x.size();
    const hud::Vec2 screen{static_cast<float>(width), static_cast<float>(height)};

    // The pack at the join, as the server sent it to the open pack.
    ASSERT_TRUE(hands.open(XK_Tab)) << "the pack did not open: " << client.err().substr(0, 4000);
    ASSERT_TRUE(x_player_until(20s, [&] { return !hands.packs().empty(); })) << server.output();
    const Pack joined = hands.packs().front();
    EXPECT_EQ(joined, (Pack{{1, 8}, {2, 16}, {3, 16}, {4, 16}, {5, 8}, {6, 4}, {7, 1}, {8, 1}}))
        << "the pack at the join";
    const auto shovel = cell_of(joined, kShovel);
    ASSERT_TRUE(shovel && *shovel < hud::kPackCells);

    // The shovel in hand: its cell's name gains " (in hand)". A click takes it in hand and a
    // second puts it back, so the pick is clicked again only while the cell still shows the
    // empty hands of the join.
    const hud::Rect shovel_cell = hud::PackGeometry::at(screen, 1.0f).cell(*shovel);
    hands.point(centre_of(shovel_cell));
    const auto empty_hands = hands.settled(shovel_cell);
    ASSERT_FALSE(empty_hands.empty()) << "the window's pixels cannot be read";
    const auto in_hand = [&] {
        return x_player_pixels_differing(hands.shown(shovel_cell), empty_hands) > empty_hands.size() / 50;
    };
    for (int attempt = 0; attempt < 4 && !in_hand(); ++attempt) {
        hands.click(centre_of(shovel_cell));
        x_player_until(20s, in_hand);
    }
    ASSERT_TRUE(in_hand()) << "the shovel did not come in hand";
    RecordProperty("in_hand_pixels", static_cast<int>(x_player_pixels_differing(hands.settled(shovel_cell), empty_hands)));
    x.key(XK_Tab);

    // The dig: the ground at the spawn is soil, which the pack does not keep, over stone, which it
    // does; the player digs on at the same spot until the open pack shows dug stone.
    std::optional<Pack> dug;
    int digs = 0;
    for (int attempt = 0; attempt < 10 && !dug; ++attempt) {
        // A window that kept the pointer free (its pack still open: the key to close it went to
        // a window that took the focus meanwhile) is set right by the pack's key below.
        if (x.world_click())
            ++digs;
        hands.frames(2);
        if (!hands.open(XK_Tab))
            continue;
        dug = hands.until_pack([&](const Pack& p) { return count_of(p, kStone) > count_of(joined, kStone); }, 5s);
        x.key(XK_Tab);
    }
    ASSERT_TRUE(dug) << "no stone dug in " << digs << " digs: " << server.output();
    RecordProperty("digs", digs);

    // The torch, then the pack: one fire pit fewer. T is pressed again only when the window let
    // the pointer go before a frame could act on the key: another run's new window took the
    // focus, which drops the player's held input as it would a person's. A press that the window
    // held the pointer through and that lit nothing is a fault, never a reason to press again.
    int torch_keys = 0;
    bool focus_taken = true;
    std::optional<Pack> after_torch;
    while (!after_torch && focus_taken && torch_keys < 4) {
        hands.frames(1);
        ASSERT_TRUE(x.world_key(XK_t)) << "the window did not take the pointer back";
        ++torch_keys;
        focus_taken = !hands.pointer_held_for(2);
        ASSERT_TRUE(hands.open(XK_Tab)) << "the pack did not open: " << client.err().substr(0, 4000);
        after_torch = hands.until_pack(
            [&](const Pack& p) { return count_of(p, kFirePit) == count_of(joined, kFirePit) - 1; }, 60s);
        x.key(XK_Tab);
    }
    RecordProperty("torch_keys", torch_keys);
    ASSERT_TRUE(after_torch) << "no torch lit by T, pressed " << torch_keys
                             << " times, the last while the window held the pointer: " << server.output();
    hands.frames(1);

    // The book: the blueprint's card, each of its slots' materials dragged into its pattern, Craft.
    ASSERT_TRUE(hands.open(XK_b)) << client.out();
    const auto blueprints = brimlet::pack_view::brimlet_blueprints();
    const auto found = std::find_if(blueprints.begin(), blueprints.end(),
                                    [](const quarn_client::Blueprint& b) { return b.recipe_id == kSticksFromALog; });
    ASSERT_NE(found, blueprints.end());
    const auto card = static_cast<std::size_t>(found - blueprints.begin());
    ASSERT_LT(card, hud::book::kBookCards);
    const auto g = hud::book::BookGeometry::at(screen, 1.0f);
    hands.click(centre_of(g.card(card)));
    hands.frames(2);
    const hud::Rect pattern = g.pattern();
    for (const quarn_client::BlueprintSlot& slot : found->slots) {
        const auto k = cell_of(*after_torch, slot.item);
        ASSERT_TRUE(k && *k < hud::book::kBookMaterials) << slot.item;
        hands.point(centre_of(g.material(*k)));
        x.button(true);
        hands.point({pattern.min.x + slot.at[0] * pattern.size.x, pattern.min.y + slot.at[1] * pattern.size.x});
        x.button(false);
        hands.frames(1);
    }
    hands.click(centre_of(g.craft()));
    const auto crafted = hands.until_pack([&](const Pack& p) {
        return count_of(p, kLog) == count_of(*after_torch, kLog) - 1 &&
               count_of(p, kStick) == count_of(*after_torch, kStick) + 6;
    }, 60s);
    EXPECT_TRUE(crafted) << "no sticks crafted: " << client.out();
    if (crafted) {
        // Nothing else in the pack changed.
        Pack rest = *crafted, before = *after_torch;
        std::erase_if(rest, [](const auto& s) { return s.first == kLog || s.first == kStick; });
        std::erase_if(before, [](const auto& s) { return s.first == kLog || s.first == kStick; });
        EXPECT_EQ(rest, before);
    }

    x.close();
    const auto code = client.wait(60s);
    ASSERT_TRUE(code) << "the window did not close";
    EXPECT_EQ(*code, 0) << client.err().substr(0, 4000);
    const std::string hash = stopped_hash(read_text(journal));
    ASSERT_FALSE(hash.empty()) << read_text(journal);
    EXPECT_EQ(server.stop(), 0);
    bool logged = false;
    for (const auto& [tick, h] : server.hashes())
        logged = logged || h == hash;
    EXPECT_TRUE(logged) << hash << "\n" << read_text(dir / "hashes.txt");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
} // namespace brimlet_server
