// Eight ordinary players on the real program (seed 1, side 256) for as long as people play: each
// joins with its baseline, walks to and fro beside the spawn, and about three times a second digs
// the ground with the shovel, lays a stone block on the ground or crafts stones into a block; every
// half a minute or so it leaves and joins again. What the host keeps up over the run: its ticks a
// second (from the newest tick the players' motion names) and its resident memory's low point in
// each sixth of the run, which stays level when nothing grows with play. The run lasts 60 s, or
// BRIMLET_PLAYERS_SECONDS (600 for the ten minutes of the goal); BRIMLET_HOUSE_SERVER runs another
// build of the program.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio.hpp>

#include <quarn_net/connection.hpp>
#include <quarn_net/framing.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_testsupport/test_runtime.hpp>

#include "../tests/raw_client.hpp"
#include "../tests/server_process.hpp"

// Named apart from the full house's helpers, which share its translation unit in a unity build.
namespace eight_players {
namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using brimlet_server::testing::RawClient;
using brimlet_server::testing::ServerProcess;

constexpr std::size_t kPlayers = 8;
constexpr std::size_t kWindows = 6;
constexpr std::uint32_t kCatalogue = 2;
constexpr std::uint16_t kShovel = 6;
constexpr std::uint16_t kStoneBlock = 4;
constexpr std::uint16_t kBlockFromStones = 2;
constexpr double kEye = 1.62;

// What one player's tasks saw; written by them, read by the benchmark's thread.
struct Seen {
    // Guards the fields below, which the session's two reading tasks and the benchmark's thread
    // share. entity is the exception: it is set before those tasks start and not written again.
    std::mutex mutex;
    // The player's own entity id: the session id's upper 32 bits with bit 48 set. Session id
    // 0x0000000500000007 gives 0x0001000000000005.
    std::uint64_t entity = 0;
    // Empty until the first motion of the player's own entity arrives; until then the player takes
    // no action, as it has nowhere to aim from.
    std::optional<std::array<double, 3>> feet;
    // Starts at 0 with each join and then follows the responses; the next craft request sends it
    // back.
    std::uint64_t inventory_revision = 0;
    std::uint64_t committed = 0, rejected = 0, crafted = 0;
};

struct Shared {
    // The highest tick named in any player's motion; 0 means that no motion has come yet.
    std::atomic<std::uint64_t> newest_tick{0};
    std::mutex mutex;
    std::array<std::shared_ptr<quarn_net::NetConnection>, kPlayers> walking;  ///< empty while away
    std::atomic<bool> stop{false};
};

// Reads one session's control stream until it ends or fails, counting what became of the player's
// actions. An envelope that does not decode is skipped and the reading goes on.
asio::awaitable<void> read_control(std::shared_ptr<quarn_net::NetConnection> c, std::shared_ptr<Seen> seen) {
    auto recv = co_await c->control_recv().lock();
    for (;;) {
        auto frame = co_await quarn_net::read_frame(recv->stream, 1u << 20);
        if (!frame || !*frame)
            break;
        auto envelope = quarn_net::ControlEnvelope::decode(**frame, 1u << 20);
        if (!envelope)
            continue;
        const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value);
        if (!inner)
            continue;
        // Let go at the end of each turn of the loop, so it is not held while the coroutine waits
        // for the next frame.
        std::lock_guard lock(seen->mutex);
        // Statuses with some other outcome count in neither total, so committed and rejected need
        // not add up to the actions sent.
        if (const auto* s = std::get_if<qp::ActionStatus>(&inner->record)) {
            if (std::holds_alternative<qp::ActionOutcome::Committed>(s->outcome.value))
                ++seen->committed;
            else if (std::holds_alternative<qp::ActionOutcome::Rejected>(s->outcome.value))
                ++seen->rejected;
        } else if (const auto* r = std::get_if<qp::ProgressionResponse>(&inner->record)) {
            // Taken from every response, crafted or not, so that a refused craft also brings the
            // next request up to date.
            seen->inventory_revision = r->inventory_revision;
            if (std::holds_alternative<qp::ProgressionOutcome::Crafted>(r->outcome.value))
                ++seen->crafted;
        }
    }
}

asio::awaitable<void> read_motion(std::shared_ptr<quarn_net::NetConnection> c, std::shared_ptr<Seen> seen,
                                  std::shared_ptr<Shared> shared) {
    for (;;) {
        auto d = co_await c->read_datagram();
        if (!d)
            break;
        // The first 8 bytes precede the record and are cut off below; a datagram with nothing
        // after them holds no record.
        if (d->size() <= 8)
            continue;
        auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(*d).subspan(8));
        if (!decoded)
            continue;
        if (const auto* m = std::get_if<qp::MotionSnapshot>(&*decoded)) {
            std::uint64_t newest = shared->newest_tick.load();
            // Raises the shared maximum without a lock. A failed exchange reloads newest, so the
            // loop ends once this tick is stored or another task has stored one at least as high:
            // a task with tick 101 gives up when it finds 102 there.
            while (m->server_tick > newest && !shared->newest_tick.compare_exchange_weak(newest, m->server_tick)) {
            }
            std::lock_guard lock(seen->mutex);
            // Motion of other entities arrives here too: it moves the tick forward but must not
            // replace this player's position.
            if (m->entity == seen->entity)
                seen->feet = m->pose.translation;
        }
    }
}

// Reads every bulk stream to its end and drops the parts, since nothing here uses their contents.
asio::awaitable<void> drain_bulk(std::shared_ptr<quarn_net::NetConnection> c) {
    for (;;) {
        auto stream = co_await c->accept_bulk_stream();
        if (!stream)
            break;
        (void)co_await stream->collect_parts();
    }
}

// An input frame a tick for every player that is in: each walks out from the spawn its own way
// for a second and a half and back again, so all stay near it.
asio::awaitable<void> walk(std::shared_ptr<Shared> shared) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::vector<std::uint8_t> record, datagram;
    // One sequence serves all players, so one that joins again carries on at the current number
    // instead of at 1.
    for (std::uint64_t seq = 1; !shared->stop.load(); ++seq) {
        // Copied under the lock and used without it, so the sends do not hold up a join or a
        // leave. The copies also keep a connection alive when its slot is emptied during the
        // round.
        std::array<std::shared_ptr<quarn_net::NetConnection>, kPlayers> walking;
        {
            std::lock_guard lock(shared->mutex);
            walking = shared->walking;
        }
        for (std::size_t p = 0; p < kPlayers; ++p) {
            if (!walking[p])
                continue;
            qp::InputFrame frame;
            frame.session_id = walking[p]->session_id();
            // Must be the same derivation as in enter, which uses it to pick the player's own
            // motion out of the snapshots.
            frame.entity = (walking[p]->session_id() >> 32) | (std::uint64_t{1} << 48);
            frame.seq = seq;
            // The players' directions lie 45 degrees apart: player 0 walks along +z, player 2
            // along +x.
            const float a = static_cast<float>(p) * (6.2831853f / kPlayers);
            // 90 frames of 16.667 ms make a leg of 1.5 s: frames 90 to 179 go back, 180 to 269 out
            // again. The legs follow the shared sequence, so a player that joins halfway through
            // one walks only the rest of it.
            const float way = (seq / 90) % 2 == 0 ? 0.5f : -0.5f;
            frame.movement = {way * std::sin(a), 0.0f, way * std::cos(a)};
            frame.view_dir = {std::sin(a), 0.0f, std::cos(a)};
            if (!qp::encode_input_frame_datagram(frame, record))
                continue;
            // The sequence goes in front of the record as 8 bytes, lowest first: 300 becomes 2c 01
            // and six zeros.
            datagram.assign(8, 0);
            for (int b = 0; b < 8; ++b)
                datagram[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
            datagram.insert(datagram.end(), record.begin(), record.end());
            (void)walking[p]->send_datagram(datagram);
        }
        // Counted from the previous deadline and not from now, so that time spent sending does not
        // slow the rate; after a delay the overdue frames follow at once.
        next += std::chrono::microseconds(16667);
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Belongs to the benchmark's thread alone and so needs no lock. An empty client means that the
// player is away; request and step run on through its later sessions.
struct Player {
    std::optional<RawClient> client;
    std::shared_ptr<Seen> seen;
    std::uint64_t request = 0;
    std::uint64_t step = 0;
    Clock::time_point next_action;
    Clock::time_point leaves;
    Clock::time_point rejoins;
};

void BM_eight_players(benchmark::State& state) {
    const char* seconds_env = std::getenv("BRIMLET_PLAYERS_SECONDS");
    // An empty variable counts as unset.
    const double run_s = seconds_env && *seconds_env ? std::stod(seconds_env) : 60.0;
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-eight-" + std::to_string(::getpid()));
    const char* program = std::getenv("BRIMLET_HOUSE_SERVER");
    ServerProcess server(program ? program : BRIMLET_SERVER_BIN, dir, {"--seed", "1", "--side", "256"});
    if (!server.wait_ready()) {
        state.SkipWithError("the server did not start");
        return;
    }
    // Declared before the clients, so it is destroyed after them.
    quarn_testsupport::TestRuntime pool{4};
    auto shared = std::make_shared<Shared>();
    std::vector<RawClient> gone;  // kept until the end, so a closing connection keeps its endpoint
    std::array<Player, kPlayers> players;
    std::size_t rejoins = 0;

    // Joins player p and starts its reading tasks, blocking the caller meanwhile. A failed join
    // leaves the player as it was, so the main loop tries again on its next pass.
    const auto enter = [&](std::size_t p, Clock::time_point now) -> bool {
        auto joined = brimlet_server::testing::join_raw(pool, server);
        if (!joined)
            return false;
        Player& player = players[p];
        // A new record for each session: tasks of the last one may still be running and keep
        // writing to their own.
        player.seen = std::make_shared<Seen>();
        player.seen->entity = (joined->connection->session_id() >> 32) | (std::uint64_t{1} << 48);
        asio::co_spawn(pool.executor(), read_control(joined->connection, player.seen), asio::detached);
        asio::co_spawn(pool.executor(), read_motion(joined->connection, player.seen, shared), asio::detached);
        asio::co_spawn(pool.executor(), drain_bulk(joined->connection), asio::detached);
        (void)pool.run(joined->connection->send_control_record(qp::BaselineAck{0, {}, 0}));
        {
            // The walker sees the connection only from here on, so input frames start after the
            // baseline was acknowledged.
            std::lock_guard lock(shared->mutex);
            shared->walking[p] = joined->connection;
        }
        player.client = std::move(*joined);
        player.next_action = now + std::chrono::seconds(1);
        // Sessions of 30 to 44 s, so the players come and go at different times.
        player.leaves = now + std::chrono::seconds(30 + 2 * static_cast<long>(p));
        return true;
    };

    std::uint64_t committed = 0, rejected = 0, crafted = 0;
    // Adds one session's counts to the run's totals. It must be called once per session, which is
    // why a leaving player's record is dropped right after.
    const auto tally = [&](const Player& player) {
        if (!player.seen)
            return;
        std::lock_guard lock(player.seen->mutex);
        committed += player.seen->committed;
        rejected += player.seen->rejected;
        crafted += player.seen->crafted;
    };

    for (auto _ : state) {
        for (std::size_t p = 0; p < kPlayers; ++p)
            if (!enter(p, Clock::now())) {
                state.SkipWithError("a player did not join");
                return;
            }
        asio::co_spawn(pool.executor(), walk(shared), asio::detached);
        // Waits for the first motion, so that joining and starting up stay out of the measured
        // time; after 30 s the run begins without it.
        for (const auto limit = Clock::now() + std::chrono::seconds(30);
             shared->newest_tick.load() == 0 && Clock::now() < limit;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto began = Clock::now();

        const auto ends = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
        const auto window_length = (ends - began) / kWindows;
        std::array<std::uint64_t, kWindows> rss_low{};
        // Borders, one more than there are windows: window w lies between entries w and w + 1.
        std::array<std::uint64_t, kWindows + 1> window_tick{};
        std::array<Clock::time_point, kWindows + 1> window_at{};
        // The highest value stands for a window without a sample, and any real reading is lower.
        rss_low.fill(~std::uint64_t{0});
        window_tick[0] = shared->newest_tick.load();
        window_at[0] = began;
        std::size_t window = 0;
        std::uint64_t actions = 0;
        for (auto now = Clock::now(); now < ends; now = Clock::now()) {
            // The window length is rounded down, so just before the end the division can give 6;
            // the limit keeps such a pass in the last window.
            const std::size_t w = std::min<std::size_t>(kWindows - 1, static_cast<std::size_t>((now - began) / window_length));
            // A window passed over while a join held the loop begins where the next does.
            for (; window < w; ++window) {
                // When a pass jumps from window 1 to window 3, borders 2 and 3 get the same tick
                // and time: window 1 takes in the whole delay and window 2 has no length.
                window_tick[window + 1] = shared->newest_tick.load();
                window_at[window + 1] = now;
            }
            // A reading of 0 is passed over, as it would become the window's low point.
            if (const std::uint64_t kib = server.resident_kib(); kib > 0)
                rss_low[w] = std::min(rss_low[w], kib);
            for (std::size_t p = 0; p < kPlayers; ++p) {
                Player& player = players[p];
                if (!player.client) {
                    if (now >= player.rejoins && enter(p, now))
                        ++rejoins;
                    continue;
                }
                if (now >= player.leaves) {
                    {
                        // Taken from the walker before the connection closes, so that no new round
                        // of frames picks it up.
                        std::lock_guard lock(shared->mutex);
                        shared->walking[p].reset();
                    }
                    player.client->connection->close("leaving");
                    tally(player);
                    player.seen.reset();
                    gone.push_back(std::move(*player.client));
                    // Moving the client out leaves the optional filled; only the reset marks the
                    // player as away.
                    player.client.reset();
                    player.rejoins = now + std::chrono::seconds(2);
                    continue;
                }
                if (now < player.next_action)
                    continue;
                // Added to the time the action was due, so the rate holds on average: after a join
                // has held the loop, missed actions are made up one per pass.
                player.next_action += std::chrono::milliseconds(333);
                std::optional<std::array<double, 3>> feet;
                std::uint64_t revision = 0;
                {
                    std::lock_guard lock(player.seen->mutex);
                    feet = player.seen->feet;
                    revision = player.seen->inventory_revision;
                }
                // The turn is given up without using a request id or a step.
                if (!feet)
                    continue;
                const std::uint64_t id = ++player.request;
                // Each action aims a little further round, so the digs and lays spread over the ground.
                const double turn = 0.7 * static_cast<double>(player.step) + static_cast<double>(p);
                // The aim falls 1 for every 0.6 sideways, so from an eye height of 1.62 it meets
                // level ground about 0.97 from the feet.
                const auto dx = static_cast<float>(0.6 * std::sin(turn)), dz = static_cast<float>(0.6 * std::cos(turn));
                qp::ControlRecord record;
                // The steps go round in threes: dig, lay, craft.
                const std::uint64_t kind = player.step++ % 3;
                if (kind < 2) {
                    qp::ActionRequest r;
                    r.request_id = id;
                    r.sequence = id;
                    const bool dig = kind == 0;
                    r.kind = dig ? qp::ActionKind::Use : qp::ActionKind::UseItem;
                    r.tool = dig ? kShovel : kStoneBlock;
                    r.aim_origin_m = {(*feet)[0], (*feet)[1] + kEye, (*feet)[2]};
                    // A lay points to the side opposite its turn, so it does not land in the hole
                    // dug one step before.
                    r.aim_dir = dig ? std::array<float, 3>{dx, -1.0f, dz} : std::array<float, 3>{-dx, -1.0f, -dz};
                    record = r;
                } else {
                    record = qp::ProgressionRequest{id, kCatalogue, revision,
                                                    {qp::ProgressionAction::Craft{kBlockFromStones, 1}}};
                }
                (void)pool.run(player.client->connection->send_control_record(std::move(record)));
                // Counts what was sent, whatever the answer.
                ++actions;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const auto finished = Clock::now();
        window_tick[kWindows] = shared->newest_tick.load();
        window_at[kWindows] = finished;
        // The walker checks this once a round and ends by itself.
        shared->stop.store(true);
        // Adds the sessions still open; players that are away were counted as they left and have
        // no record now. Answers still on their way are not included.
        for (const Player& player : players)
            tally(player);

        const double elapsed = std::chrono::duration<double>(finished - began).count();
        double worst = 1e9;
        for (std::size_t w = 0; w < kWindows; ++w) {
            // A window without a reading takes over the low point of the one before it, or 0 if it
            // is the first.
            if (rss_low[w] == ~std::uint64_t{0})
                rss_low[w] = w > 0 ? rss_low[w - 1] : 0;
            const double span = std::chrono::duration<double>(window_at[w + 1] - window_at[w]).count();
            // Windows without length have no rate and are left out of the worst.
            if (span > 0)
                worst = std::min(worst, static_cast<double>(window_tick[w + 1] - window_tick[w]) / span);
            state.counters["rss_low_" + std::to_string(w + 1) + "_mb"] = static_cast<double>(rss_low[w]) / 1024.0;
        }
        state.counters["ticks_per_s"] = static_cast<double>(window_tick[kWindows] - window_tick[0]) / elapsed;
        state.counters["worst_sixth_ticks_per_s"] = worst;
        // Converted before subtracting, because the unsigned difference would wrap when memory
        // fell: from 102400 to 101376 KiB gives -1.
        state.counters["rss_growth_mb"] =
            (static_cast<double>(rss_low[kWindows - 1]) - static_cast<double>(rss_low[0])) / 1024.0;
        state.counters["actions_per_s"] = static_cast<double>(actions) / elapsed;
        state.counters["committed"] = static_cast<double>(committed);
        state.counters["rejected"] = static_cast<double>(rejected);
        state.counters["crafted"] = static_cast<double>(crafted);
        state.counters["rejoins"] = static_cast<double>(rejoins);
        state.SetIterationTime(elapsed);
    }
    for (Player& player : players)
        if (player.client)
            player.client->connection->close("measured");
}
// A single iteration, because stop stays set and the totals run on once the first has ended. The
// time is the one set by hand, which leaves out the joins before the run.
BENCHMARK(BM_eight_players)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace eight_players
