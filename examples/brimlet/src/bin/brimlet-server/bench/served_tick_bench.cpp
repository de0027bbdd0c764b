// The served tick with four clients: their inputs in, one world tick, and every record and
// datagram the tick replicates encoded once per client, as the host sends them.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include <quarn_protocol/codec.hpp>

#include <brimlet_server/served_world.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;
constexpr std::uint64_t kClients = 4;

void BM_served_tick_4_clients(benchmark::State& state) {
    auto started = ServedWorld::start(ArenaOptions{1, static_cast<std::uint32_t>(state.range(0))});
    if (!started) {
        state.SkipWithError(started.error().message().c_str());
        return;
    }
    ServedWorld& w = *started;
    for (std::uint64_t c = 0; c < kClients; ++c)
        (void)w.join((std::uint64_t{1} << 48) | (c + 1));
    std::uint64_t seq = 0, request = 0, bytes = 0;
    std::vector<std::uint8_t> buffer;
    for (auto _ : state) {
        ++seq;
        for (std::uint64_t c = 0; c < kClients; ++c) {
            const std::uint64_t player = (std::uint64_t{1} << 48) | (c + 1);
            qp::InputFrame frame;
            frame.entity = player;
            frame.seq = seq;
            const float a = static_cast<float>(seq) * 0.01f + static_cast<float>(c);
            frame.movement = {std::sin(a), 0.0f, std::cos(a)};
            frame.view_dir = {std::sin(a), 0.0f, std::cos(a)};
            w.input(player, frame);
            // Each client digs now and then in front of the spawn.
            if (seq % 30 == c * 7) {
                qp::ActionRequest cut;
                cut.request_id = ++request;
                cut.aim_origin_m = {0.0, 1.0, 0.0};
                const auto g = w.spawn_ground();
                cut.brush.centre = {(g.x + static_cast<std::int64_t>(c) * 6 - 9) * 256 + 128, (g.y - 1) * 256 + 128,
                                    (g.z + static_cast<std::int64_t>(request % 5)) * 256 + 128};
                cut.brush.radius = 512;
                (void)w.action(player, cut);
            }
        }
        auto out = w.tick();
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        for (const Outbound& record : out->records)
            for (std::uint64_t c = 0; c < (record.to ? 1 : kClients); ++c)
                if (qp::encode_control_record_into(record.record, buffer))
                    bytes += buffer.size();
        for (const auto& m : out->motion)
            for (std::uint64_t c = 0; c < kClients; ++c)
                if (auto d = qp::encode_record(m, qp::kDatagramCap, "datagram"))
                    bytes += d->size();
    }
    state.counters["bytes_per_tick"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
// A minute and a half of the world per repetition: vegetation keyframes, water, snow and growth.
BENCHMARK(BM_served_tick_4_clients)->Arg(kDefaultSide)->Unit(benchmark::kMillisecond)->Iterations(5400);

} // namespace
} // namespace brimlet_server
