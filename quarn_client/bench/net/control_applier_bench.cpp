// The record applier over a mixed batch of 1,000 records: topology transactions (each applied to
// the replica), full column water updates of a 32-span window, and records that only touch
// counters and lists (action statuses, player health, probe replies, game events). Each label's
// time per record is reported beside the batch time.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include <quarn_client/net/control_applier.hpp>
#include <quarn_core/zstd.hpp>

#include <quarn_replica/testing/replica_fixture.hpp>

namespace {

namespace qp = quarn_protocol;
using namespace quarn_client::net;
using quarn_replica::Replica;
using quarn_replica::testing::FakeServer;
using quarn_replica::testing::kStone;
using quarn_replica::testing::test_terrain;

// Packs 32 entries of 10 bytes, 320 in all, low byte first: column (2), floor (4), depth (2), flow
// (2). Depth 200 becomes the bytes 200, 0.
qp::ColumnWaterUpdate water_update(std::uint64_t tick, std::uint64_t seq, std::int32_t tile) {
    std::vector<std::uint8_t> raw;
    for (std::uint16_t col = 0; col < 32; ++col) {
        const std::uint16_t column = col;
        const std::int32_t floor = 10;
        const std::uint16_t depth = 200, flow = 0;
        for (int i = 0; i < 2; ++i)
            raw.push_back(static_cast<std::uint8_t>(column >> (8 * i)));
        // Made unsigned before shifting, so a negative floor would give its two's complement
        // bytes.
        for (int i = 0; i < 4; ++i)
            raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(floor) >> (8 * i)));
        for (int i = 0; i < 2; ++i)
            raw.push_back(static_cast<std::uint8_t>(depth >> (8 * i)));
        for (int i = 0; i < 2; ++i)
            raw.push_back(static_cast<std::uint8_t>(flow >> (8 * i)));
    }
    qp::ColumnWaterUpdate u;
    u.tick = tick;
    u.sequence = seq;
    u.tile_x = tile;
    u.tile_z = 0;
    u.window = 0;
    u.payload = quarn_core::zstd_compress(raw);
    return u;
}

// Each run of five indices gives one transaction, two water updates and two light records, so
// 1,000 indices give 200, 400 and 400.
std::vector<qp::ControlRecord> mixed_records() {
    std::vector<qp::ControlRecord> out;
    FakeServer server;
    std::uint64_t seq = 1;
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
        case 0: {  // 200 transactions: single cells along the terrain's top layer
            // n runs from 0 to 199, 64 cells to a row and rows 4 apart in z, so no cell repeats: i
            // = 995 gives n = 199, hence x = 7, z = 12.
            const std::int64_t n = i / 5;
            out.push_back(server.cells({n % 64, 40, (n / 64) * 4}, 1, kStone));
            break;
        }
        case 1:
        case 2:  // 400 water updates over 20 tiles
            // One sequence runs through all the updates whatever their tile, from 1 to 400, while
            // the tick follows the record's index.
            out.push_back(water_update(100 + i, seq++, i % 20));
            break;
        default: {
            // The indices that get here leave 3 or 4 modulo 5. Over 20 indices they hit each
            // remainder modulo 4 twice, so each of the four kinds appears 100 times.
            const int k = i % 4;
            if (k == 0)
                out.push_back(qp::ActionStatus{static_cast<std::uint64_t>(i),
                                               qp::ActionOutcome{qp::ActionOutcome::Rejected{"no room"}}});
            else if (k == 1)
                out.push_back(qp::PlayerHealth{});
            else if (k == 2)
                out.push_back(qp::ControlProbe{static_cast<std::uint64_t>(i), true});
            else
                out.push_back(qp::GameEvent{3, i});
        }
        }
    }
    return out;
}

void BM_apply_control_records_mixed(benchmark::State& state) {
    // Built once, outside the timed loop, so neither the compression nor the building of
    // transactions is measured.
    const auto records = mixed_records();
    std::map<std::string_view, std::pair<Duration, std::uint64_t>> per_label;
    std::uint64_t applied = 0, water_errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto [tx, rx] = make_control_channel();
        // The send callback completes at once with 1, so no network cost enters the figures.
        auto link = std::make_shared<SessionLink>(
            std::move(rx), [](qp::ControlRecord) -> asio::awaitable<SessionLink::SendResult> { co_return 1; });
        std::mutex mutex;
        // Every pass applies the same transactions, so each needs a replica back in its starting
        // state.
        quarn_replica::Replica replica = quarn_replica::Replica::from_fixture(test_terrain());
        ControlApplierInputs in;
        in.link = link;
        in.counters = std::make_shared<SessionCounters>();
        // The applier gets plain pointers to the mutex and the replica. Both are declared before
        // it and so outlive it.
        in.replica_mutex = &mutex;
        in.replica = &replica;
        in.console = [](std::string_view) {};
        // Keeps a handle on the counters, since the inputs are moved into the applier below.
        auto counters = in.counters;
        ControlApplier applier(std::move(in));
        asio::io_context io;
        state.ResumeTiming();
        // This only queues the coroutine; the records are handled inside io.run, which returns
        // once no work is left.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (const auto& r : records) {
                    const auto start = Clock::now();
                    co_await applier.handle(r);
                    auto& slot = per_label[control_record_label(r)];
                    // The clock is read again after the map lookup, so a label's time includes
                    // that lookup as well as the handling.
                    slot.first += Clock::now() - start;
                    ++slot.second;
                }
            },
            asio::detached);
        io.run();
        // Overwritten on each pass, so the reported counts are those of the last pass, not a sum.
        applied = counters->transactions_applied.load();
        water_errors = counters->water_keyframe_errors.load();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
    // Mean over all passes: 2 ms spread over 400 records would show as 5 us.
    for (const auto& [label, total] : per_label)
        state.counters[std::string(label) + "_us"] =
            benchmark::Counter(duration_ms(total.first) * 1000.0 / static_cast<double>(total.second));
    state.counters["transactions_applied"] = static_cast<double>(applied);
    state.counters["water_errors"] = static_cast<double>(water_errors);
}
BENCHMARK(BM_apply_control_records_mixed)->Unit(benchmark::kMillisecond);

} // namespace
