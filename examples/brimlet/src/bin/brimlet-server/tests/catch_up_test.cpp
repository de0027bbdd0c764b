// A late joiner's catch-up gives it the slower streams as every other client holds them, so
// what both hold next is the same.

#include <brimlet_server/served_world.hpp>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/codec.hpp>
#include <quarn_replica/replica.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;

// The snow surfaces a replica holds, key and surfaces (sequence and tick aside).
std::vector<qp::SnowSurfaceFrame> snow_of(const quarn_replica::Replica& r) {
    std::vector<qp::SnowSurfaceFrame> out;
    for (const auto& chunk : r.snow_chunks()) {
        qp::SnowSurfaceFrame f = *chunk;
        f.snapshot_sequence = 0;
        f.tick = 0;
        out.push_back(std::move(f));
    }
    return out;
}

bool feed_snow(quarn_replica::Replica& r, const qp::ControlRecord& record) {
    const auto bytes = qp::encode_control_record(record);
    if (!bytes)
        return false;
    const auto decoded = qp::decode_control_record(*bytes);
    if (!decoded)
        return false;
    if (const auto* frame = std::get_if<qp::SnowSurfaceFrame>(&*decoded))
        return r.apply_snow_frame(*frame).has_value();
    return true;
}

TEST(ServedCatchUp, ALateJoinerHoldsTheSnowEveryClientHoldsAndTakesEveryFrameAfter) {
    ArenaOptions options;
    options.season = quarn_ecology::living::SeasonOfYear::Winter;
    options.snowy = true;
    options.seed = 2;  // its first spell is snow
    auto started = ServedWorld::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld& w = *started;
    constexpr std::uint64_t kWatcher = (std::uint64_t{1} << 48) | 1;
    constexpr std::uint64_t kLate = (std::uint64_t{1} << 48) | 2;
    auto watcher = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    auto late = quarn_replica::Replica::from_fixture(w.world().terrain().volume);
    ASSERT_TRUE(w.join(kWatcher));
    for (const auto& record : w.catch_up(kWatcher))
        ASSERT_TRUE(feed_snow(watcher, record));
    const auto run = [&](int ticks, bool both) {
        for (int t = 0; t < ticks; ++t) {
            auto out = w.tick();
            ASSERT_TRUE(out) << out.error().message();
            for (const auto& o : out->records) {
                ASSERT_TRUE(feed_snow(watcher, o.record)) << "tick " << out->tick;
                if (both) {
                    ASSERT_TRUE(feed_snow(late, o.record)) << "tick " << out->tick;
                }
            }
        }
    };
    // Until snow has settled (within the first spell's five minutes), and a little longer.
    for (int second = 0; second < 300 && snow_of(watcher).size() < 4; ++second)
        run(60, false);
    ASSERT_GE(snow_of(watcher).size(), 4u) << "snow has settled";
    run(150, false);
    // Asked for twice, as a peer asking for baselines again does: each applies after the last.
    ASSERT_TRUE(w.join(kLate));
    for (int ask = 0; ask < 2; ++ask)
        for (const auto& record : w.catch_up(kLate))
            ASSERT_TRUE(feed_snow(late, record)) << "ask " << ask;
    EXPECT_EQ(snow_of(late), snow_of(watcher));
    run(360, true);
    EXPECT_EQ(snow_of(late), snow_of(watcher));
}

} // namespace
} // namespace brimlet_server
