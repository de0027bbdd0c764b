// The served tick as the host runs it: every client's input in, one world tick, each record the
// tick replicates encoded once and wrapped for each client, and the tick's motion encoded once into
// one batch every client shares (the transport's work with it per client is the serving library's
// send-path benchmark). With four clients and
// with a full house of 64; and the idle tick (no clients) over arena sides, which says how large
// an arena still ticks at 60 Hz.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <quarn_protocol/codec.hpp>

#include <brimlet_server/served_world.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;

// Bytes of an envelope before its record: kind, sequence, length.
constexpr std::size_t kEnvelopeHead = 13;

std::uint64_t player(std::uint64_t c) { return (std::uint64_t{1} << 48) | (c + 1); }

// How the clients play: each digs every `dig_period` ticks; `spread` sends each its own way out
// from the spawn instead of about it.
struct Play {
    std::uint64_t dig_period = 30;
    bool spread = false;
};

void served_tick(benchmark::State& state, std::uint64_t clients, std::uint32_t side, Play play = {}) {
    auto started = ServedWorld::start(ArenaOptions{1, side});
    if (!started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    ServedWorld& w = *started;
    for (std::uint64_t c = 0; c < clients; ++c)
        (void)w.join(player(c));
    std::uint64_t seq = 0, request = 0, bytes = 0;
    std::vector<std::uint8_t> record, envelope;
    for (auto _ : state) {
        ++seq;
        for (std::uint64_t c = 0; c < clients; ++c) {
            qp::InputFrame frame;
            frame.entity = player(c);
            frame.seq = seq;
            const float a = play.spread ? static_cast<float>(seq) * 0.002f +
                                              static_cast<float>(c) * (6.2831853f / static_cast<float>(clients))
                                        : static_cast<float>(seq) * 0.01f + static_cast<float>(c);
            frame.movement = {std::sin(a), 0.0f, std::cos(a)};
            frame.view_dir = {std::sin(a), 0.0f, std::cos(a)};
            w.input(player(c), frame);
            // Each client digs now and then in front of the spawn.
            if (seq % play.dig_period == (c * 7) % play.dig_period) {
                qp::ActionRequest cut;
                cut.request_id = ++request;
                cut.aim_origin_m = {0.0, 1.0, 0.0};
                const auto g = w.spawn_ground();
                cut.brush.centre = {(g.x + static_cast<std::int64_t>(c % 4) * 6 - 9) * 256 + 128,
                                    (g.y - 1) * 256 + 128, (g.z + static_cast<std::int64_t>(request % 5)) * 256 + 128};
                cut.brush.radius = 512;
                (void)w.action(player(c), cut);
            }
        }
        auto out = w.tick();
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        for (const Outbound& outbound : out->records) {
            if (!qp::encode_control_record_into(outbound.record, record))
                continue;
            for (std::uint64_t c = 0; c < (outbound.to ? 1 : clients); ++c) {
                envelope.resize(kEnvelopeHead + record.size());
                std::memcpy(envelope.data() + kEnvelopeHead, record.data(), record.size());
                bytes += envelope.size();
                benchmark::DoNotOptimize(envelope.data());
            }
        }
        // The motion is encoded once into one batch that every client's connection shares; each
        // puts its own sequence before each datagram as it writes its packets.
        auto batch = std::make_shared<std::vector<std::uint8_t>>();
        for (const auto& m : out->motion) {
            if (!qp::encode_record_into(m, qp::kDatagramCap, "datagram", record))
                continue;
            batch->insert(batch->end(), record.begin(), record.end());
            bytes += clients * (8 + record.size());
        }
        for (std::uint64_t c = 0; c < clients; ++c) {
            std::shared_ptr<const std::vector<std::uint8_t>> held = batch;
            benchmark::DoNotOptimize(held.get());
        }
    }
    state.counters["bytes_per_tick"] =
        benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

void BM_served_tick_4_clients(benchmark::State& state) {
    served_tick(state, 4, static_cast<std::uint32_t>(state.range(0)));
}
void BM_served_tick_64_clients(benchmark::State& state) {
    // A full house walking about, each digging every two seconds.
    served_tick(state, 64, static_cast<std::uint32_t>(state.range(0)), Play{120, true});
}
void BM_served_tick_idle(benchmark::State& state) { served_tick(state, 0, static_cast<std::uint32_t>(state.range(0))); }

// A minute and a half of the world per repetition: vegetation keyframes, water, snow and growth.
BENCHMARK(BM_served_tick_4_clients)->Arg(kDefaultSide)->Unit(benchmark::kMillisecond)->Iterations(5400);
// Half a minute with every player moving and digging.
BENCHMARK(BM_served_tick_64_clients)->Arg(kDefaultSide)->Unit(benchmark::kMillisecond)->Iterations(1800);
// Twenty seconds of an empty world per side.
BENCHMARK(BM_served_tick_idle)
    ->Arg(kDefaultSide)
    ->Arg(512)
    ->Arg(1024)
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1200);

// A late joiner's catch-up as the host sends it after each baseline, every record encoded: 24
// peers asking for baselines once a second each, so a catch-up every two or three ticks while the
// world goes on (its ticks are not timed), in a world that has run ten seconds: water, snow, its
// first vegetation keyframe. Built afresh for each, one cost 17.8 ms at side 1024 (0.77 ms at 256).
void BM_served_catch_up(benchmark::State& state) {
    const auto side = static_cast<std::uint32_t>(state.range(0));
    auto started = ServedWorld::start(ArenaOptions{1, side});
    if (!started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    ServedWorld& w = *started;
    const std::uint64_t asker = player(0);
    (void)w.join(asker);
    const auto run = [&](std::uint64_t ticks) {
        for (std::uint64_t t = 0; t < ticks; ++t)
            if (auto out = w.tick(); !out) {
                state.SkipWithError(out.error().message().c_str());
                return false;
            }
        return true;
    };
    if (!run(600))
        return;
    std::vector<std::uint8_t> record;
    std::uint64_t bytes = 0;
    const auto catch_up = [&] {
        for (const auto& r : w.catch_up(asker))
            if (qp::encode_control_record_into(r, record))
                bytes += record.size();
        benchmark::DoNotOptimize(record.data());
    };
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const bool ticked = run(60 / 24 + (n++ % 2));
        state.ResumeTiming();
        if (!ticked)
            return;
        catch_up();
    }
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}

// Half a minute of the world at 24 catch-ups a second.
BENCHMARK(BM_served_catch_up)->Arg(kDefaultSide)->Arg(1024)->Unit(benchmark::kMicrosecond)->Iterations(720);

} // namespace
} // namespace brimlet_server
