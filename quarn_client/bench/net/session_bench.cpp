// The headless session against the loopback world server, and the per-iteration cost of the mover
// loop and the datagram reader with 100 replicated bodies.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/net/datagram_reader.hpp>
#include <quarn_client/net/mover_loop.hpp>
#include <quarn_client/net/session.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_worldserver/world_server.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "../../tests/net/fake_link.hpp"
#include "../../tests/net/loopback_join.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;

namespace {

quarn_voxel::MaterialTable materials() {
    return quarn_voxel::test_palette::palette({quarn_voxel::test_palette::stone()});
}

void report_percentiles(benchmark::State& state, std::vector<double> us, const std::string& prefix = "") {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters[prefix + "p50_us"] = us[us.size() / 2];
    state.counters[prefix + "p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Connect, join, the fixed scene, one cut committed, close. The server already stands at a late
// tick, so the cut is due at once and the run ends one tick after the commit could arrive. The
// server's three ticks set the length of the run (49.4 ms of it pass before the last one begins),
// so the time taken is the client's own part: from the moment the server's last tick begins, and
// its motion goes out, to the report in the client's hands (noticing the tick, the goodbye, the
// close and the report). Counter session_ms is the whole run from the connect.
void BM_headless_session_bridge_cut(benchmark::State& state) {
    quarn_client_test::NetRuntime rt;
    std::uint64_t applied = 0;
    double session_s = 0;
    for (auto _ : state) {
        quarn_worldserver::WorldServerOptions options;
        options.script.start_tick = 100000;
        auto server = quarn_worldserver::WorldServer::start(options).value();
        qn::SessionSettings s;
        s.server_addr = server->address();
        s.fingerprint = server->fingerprint();
        s.join_token = server->join_token();
        s.process_record_path = "/tmp/quarn-session-bench.jsonl";
        s.timeout = std::chrono::seconds(10);
        s.run_ticks = 100003;
        auto cut = quarn_client::action_requests::action_request_for_cut(0, qp::ActionKind::Use, 1, 0, {10, 4, 1}, 3);
        s.scripted_cuts.push_back({cut.value(), 0, qn::CutTarget::Terrain});
        const auto start = Clock::now();
        auto report = rt.run(qn::run_session(s, materials(), std::nullopt, {}));
        const auto end = Clock::now();
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            break;
        }
        applied += report->transactions_applied;
        session_s += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - server->tick_begins(s.run_ticks)).count());
        server.reset();
    }
    const auto runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["applied_per_run"] = static_cast<double>(applied) / runs;
    state.counters["session_ms"] = session_s * 1e3 / runs;
}
BENCHMARK(BM_headless_session_bridge_cut)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

quarn_voxel::Volume floor_volume() {
    quarn_voxel::Volume v(quarn_core::VolumeId{1});
    for (std::int64_t z = -2; z <= 1; ++z)
        for (std::int64_t y = -1; y <= 0; ++y)
            for (std::int64_t x = -2; x <= 1; ++x)
                (void)v.insert_brick({x, y, z}, quarn_voxel::Brick::uniform(y < 0 ? 1 : 0, quarn_voxel::Revision{1}));
    return v;
}

// The floor and 100 bodies of one solid brick each, with motion.
quarn_replica::Replica replica_with_bodies() {
    qp::BaselineWorld world;
    const quarn_voxel::Volume floor = floor_volume();
    qp::BaselineVolume terrain{1, 0, {}, std::nullopt, {}};
    for (const auto coord : floor.brick_coords())
        terrain.bricks.push_back(
            {coord, 1, false, qp::BrickPayload{qp::BrickPayload::Uniform{(*floor.brick(coord))->uniform_material().value()}}});
    world.volumes.push_back(std::move(terrain));
    for (std::uint64_t b = 1; b <= 100; ++b)
        world.volumes.push_back({b + 1, 1, qp::VolumeOwner{b}, std::nullopt,
                                 {{{0, 0, 0}, 1, false, qp::BrickPayload{qp::BrickPayload::Uniform{1}}}}});
    auto replica = quarn_replica::Replica::create();
    if (!replica.install_late_join_baseline(std::move(world)))
        std::abort();
    for (std::uint64_t b = 1; b <= 100; ++b) {
        qp::MotionSnapshot sample;
        sample.entity = b;
        sample.pose.translation = {static_cast<double>(b % 10) * 3.0 - 15.0, 1.0,
                                   static_cast<double>(b / 10) * 3.0 - 15.0};
        (void)replica.record_body_motion(sample);
    }
    return replica;
}

// One mover iteration at 60 Hz input with 100 bodies replicated.
void BM_mover_loop_iteration(benchmark::State& state) {
    quarn_client_test::NetRuntime rt(2);
    quarn_client_test::FakeLink fake;
    auto replica = std::make_shared<qn::SharedReplica>(replica_with_bodies());
    auto shared = std::make_shared<quarn_client::predict::SharedPrediction>(false);
    const std::uint64_t session = 0x1'0000'0001ull;
    shared->state.entity = qn::player_entity_for(session);
    quarn_client::predict::CharacterState start;
    start.position = {0.5, 0.0, 0.5};
    shared->state.predictor.emplace(start, 10, std::vector<quarn_voxel::MaterialId>{}, shared->state.capsule,
                                    std::nullopt);
    shared->state.first_snapshot = 10;
    auto prediction = std::make_shared<qn::SessionPrediction>(shared, Clock::now());
    auto counters = std::make_shared<qn::SessionCounters>();
    qn::MoverLoopInputs in;
    in.moves = {{0, 1u << 30, {1, 0, 0.3f}, {1, 0, 0}, 0}};
    in.prediction = prediction;
    in.counters = counters;
    in.replica = replica;
    in.motion_slot = std::make_shared<qn::TerrainVolumeCache>();
    in.link = fake.link;
    in.session_id = session;
    auto now = Clock::now();
    qn::MoverLoop loop(std::move(in), now);
    // The iteration is timed on the loop's own thread; the call from here adds the hand-over to
    // the runtime and back, reported beside it.
    std::vector<double> us, call_us;
    std::uint64_t tick = 10;
    const auto timed = [&loop](Clock::time_point at) -> asio::awaitable<std::pair<qn::MoverIteration, double>> {
        const auto t0 = Clock::now();
        auto it = co_await loop.iterate(at);
        co_return std::pair{std::move(it), std::chrono::duration<double, std::micro>(Clock::now() - t0).count()};
    };
    for (auto _ : state) {
        now += std::chrono::microseconds(16667);
        counters->last_server_tick = ++tick;
        const auto t0 = Clock::now();
        auto [it, inside] = rt.run(timed(now));
        call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        us.push_back(inside);
        benchmark::DoNotOptimize(it);
    }
    report_percentiles(state, std::move(us));
    report_percentiles(state, std::move(call_us), "call_");
}
BENCHMARK(BM_mover_loop_iteration)->Unit(benchmark::kMicrosecond)->Iterations(600);

template <class R>
std::vector<std::uint8_t> datagram(std::uint64_t seq, const R& record) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    auto body = qp::encode_record(record, 1100).value();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The datagram reader's busy time per snapshot: 100 bodies and the local player at 60 Hz.
void BM_datagram_reader_snapshot(benchmark::State& state) {
    quarn_client_test::LoopbackJoin join;
    auto replica = std::make_shared<qn::SharedReplica>(replica_with_bodies());
    auto shared = std::make_shared<quarn_client::predict::SharedPrediction>(false);
    shared->state.entity = qn::player_entity_for(join.connection->session_id());
    auto prediction = std::make_shared<qn::SessionPrediction>(shared, Clock::now());
    qn::DatagramReaderInputs in;
    auto [tx, rx] = qn::make_control_channel();
    in.link = std::make_shared<qn::SessionLink>(join.connection, std::move(rx));
    in.counters = std::make_shared<qn::SessionCounters>();
    in.replica = replica;
    in.prediction = prediction;
    in.terrain_cache = std::make_shared<qn::TerrainVolumeCache>();
    qn::DatagramReader reader(std::move(in));
    std::uint64_t seq = 0;
    std::uint64_t tick = 10;
    // Busy time on the reader's thread, and the call from here with the hand-over.
    std::vector<double> us, call_us;
    const auto timed = [&reader](std::vector<std::uint8_t> bytes) -> asio::awaitable<std::pair<qn::DatagramFate, double>> {
        const auto t0 = Clock::now();
        auto fate = co_await reader.handle(std::move(bytes));
        co_return std::pair{std::move(fate), std::chrono::duration<double, std::micro>(Clock::now() - t0).count()};
    };
    for (auto _ : state) {
        state.PauseTiming();
        qp::MotionSnapshot s;
        ++seq;
        // One frame in 101 is the local player's own state, the rest are bodies.
        const std::uint64_t slot = seq % 101;
        if (slot == 0)
            ++tick;
        s.entity = slot == 0 ? qn::player_entity_for(join.connection->session_id()) : slot;
        s.server_tick = tick;
        s.stamp = seq;
        s.pose.translation = {0.5, 0.0, 0.5};
        s.pose.rotation = {0, 0, 0, 32767};
        auto bytes = datagram(seq, s);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        auto [fate, inside] = join.rt.run(timed(std::move(bytes)));
        call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        us.push_back(inside);
        benchmark::DoNotOptimize(fate);
    }
    report_percentiles(state, std::move(us));
    report_percentiles(state, std::move(call_us), "call_");
}
BENCHMARK(BM_datagram_reader_snapshot)->Unit(benchmark::kMicrosecond)->Iterations(3000);

} // namespace
