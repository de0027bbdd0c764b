// World items on the wire: a change of any size reaches every client whole, split within the
// record's limit, and the fires players light stay bounded.

#include <brimlet_server/item_records.hpp>
#include <brimlet_server/served_world.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/codec.hpp>

namespace brimlet_server {
namespace {

namespace qp = quarn_protocol;

qp::WorldItem wire_item(std::uint64_t id) {
    qp::WorldItem i;
    i.id = id;
    i.item = 6;
    i.position = {1.0, 2.0, static_cast<double>(id)};
    i.fuel = 10.0f;
    return i;
}

// What a client's replica does with a record: its items in, then its removals out.
void apply_update(std::unordered_map<std::uint64_t, qp::WorldItem>& held, const qp::WorldItemUpdate& update) {
    for (const auto& i : update.items)
        held[i.id] = i;
    for (const std::uint64_t id : update.removed)
        held.erase(id);
}

// Every record through its wire form, as the client reads it: a record over the limit is refused.
qp::WorldItemUpdate update_through_wire(const qp::WorldItemUpdate& update) {
    auto bytes = qp::encode_control_record(qp::ControlRecord{update});
    EXPECT_TRUE(bytes.has_value()) << "an update of " << update.items.size() << " items and " << update.removed.size()
                                   << " removals";
    if (!bytes)
        return {};
    auto decoded = qp::decode_control_record(*bytes);
    EXPECT_TRUE(decoded.has_value());
    return decoded ? std::get<qp::WorldItemUpdate>(*decoded) : qp::WorldItemUpdate{};
}

TEST(ItemRecords, EveryChangeReachesTheClientInRecordsWithinTheLimit) {
    struct Case {
        std::size_t items, removed, records;
    };
    for (const Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{1024, 0, 1}, Case{1025, 0, 2}, Case{1000, 24, 1},
                         Case{1000, 25, 2}, Case{0, 1100, 2}, Case{1100, 1100, 3}, Case{3000, 2000, 5}}) {
        SCOPED_TRACE(testing::Message() << c.items << " items, " << c.removed << " removed");
        // The client holds the items about to go; the new ones have ids above them.
        std::unordered_map<std::uint64_t, qp::WorldItem> held, expected;
        std::vector<std::uint64_t> removed;
        for (std::uint64_t id = 1; id <= c.removed; ++id) {
            held[id] = wire_item(id);
            removed.push_back(id);
        }
        std::vector<qp::WorldItem> items;
        for (std::uint64_t id = 100'000; id < 100'000 + c.items; ++id) {
            items.push_back(wire_item(id));
            expected[id] = wire_item(id);
        }
        const auto records = item_records(items, removed);
        EXPECT_EQ(records.size(), c.records);
        for (const auto& record : records)
            apply_update(held, update_through_wire(record));
        EXPECT_TRUE(held == expected) << held.size() << " held";
    }
}

qp::ActionRequest torch_from(const ServedWorld& w, std::uint64_t player, std::uint64_t id) {
    const auto& feet = w.world().players().at(player).motor.position;
    qp::ActionRequest r;
    r.request_id = id;
    r.sequence = id;
    r.kind = qp::ActionKind::Place;
    r.tool = qp::kToolTorch;
    r.aim_origin_m = {feet[0], feet[1] + kEyeHeightM, feet[2]};
    r.aim_dir = {static_cast<float>(id % 3) * 0.3f - 0.3f, -1.0f, 0.6f};
    return r;
}

std::string torch_reason(const std::optional<qp::ActionStatus>& s) {
    if (!s)
        return "no answer";
    if (const auto* r = std::get_if<qp::ActionOutcome::Rejected>(&s->outcome.value))
        return r->reason;
    return "committed";
}

// Players who join, light their pack's four torches and leave, again and again: every client, the
// one that watched and one joining after, holds every torch, and the world holds no more than its
// bound.
TEST(ServedWorldItems, ClientsHoldEveryTorchPastTheRecordLimitAndTheWorldBoundsThem) {
    auto started = ServedWorld::start(ArenaOptions{});
    ASSERT_TRUE(started) << started.error().message();
    ServedWorld& w = *started;
    constexpr std::uint64_t kWatcher = (std::uint64_t{1} << 48) | 1;
    ASSERT_TRUE(w.join(kWatcher));
    std::unordered_map<std::uint64_t, qp::WorldItem> watched;
    const auto run = [&](int ticks) {
        for (int t = 0; t < ticks; ++t) {
            auto out = w.tick();
            ASSERT_TRUE(out);
            for (const auto& o : out->records)
                if (const auto* update = std::get_if<qp::WorldItemUpdate>(&o.record))
                    apply_update(watched, update_through_wire(*update));
        }
    };
    const auto in_world = [&] {
        std::unordered_map<std::uint64_t, qp::WorldItem> all;
        for (const auto& [id, record] : w.world().items().records)
            all[id] = quarn_sim::to_wire(record);
        return all;
    };
    const auto light = [&](std::uint64_t visitors) {
        static std::uint64_t next = 2;
        for (std::uint64_t v = 0; v < visitors; ++v) {
            const std::uint64_t visitor = (std::uint64_t{1} << 48) | next++;
            ASSERT_TRUE(w.join(visitor));
            for (std::uint64_t id = 1; id <= 4; ++id)
                ASSERT_EQ(torch_reason(w.action(visitor, torch_from(w, visitor, id))), "committed");
            ASSERT_TRUE(w.leave(visitor));
        }
    };
    // 1,100 torches lit within one second: one update's worth of changes past the limit.
    light(275);
    run(60);
    ASSERT_EQ(w.world().items().records.size(), 1101u) << "the torches and the camp fire";
    EXPECT_TRUE(watched == in_world()) << watched.size() << " items watched";
    constexpr std::uint64_t kLate = (std::uint64_t{1} << 48) | 100'000;
    ASSERT_TRUE(w.join(kLate));
    std::unordered_map<std::uint64_t, qp::WorldItem> late;
    for (const auto& record : w.catch_up(kLate))
        if (const auto* update = std::get_if<qp::WorldItemUpdate>(&record))
            apply_update(late, update_through_wire(*update));
    EXPECT_TRUE(late == in_world()) << late.size() << " items caught up";

    // Up to the bound; the next torch is refused with the reason, and nothing was lit.
    light((kMaxTorches - 1100) / 4);
    ASSERT_EQ(torch_count(w.world().items().records), kMaxTorches);
    EXPECT_EQ(torch_reason(w.action(kLate, torch_from(w, kLate, 1))),
              "rejected: the world holds 2048 torches: wait until one burns out");
    EXPECT_EQ(w.pack(kLate)->count(items::kFirePit), 4u);
    run(60);
    EXPECT_TRUE(watched == in_world()) << watched.size() << " items watched";
}

quarn_sim::WorldItemRecord burnt_fire(std::uint64_t id, float fuel) {
    quarn_sim::WorldItemRecord r;
    r.id = id;
    r.item = 6;
    r.fire_state = 1;
    r.fuel = fuel;
    return r;
}

TEST(BurntTorches, ATorchGoesAMinuteAfterItBurntOutAndTheCampFireNever) {
    std::unordered_map<std::uint64_t, quarn_sim::WorldItemRecord> records{
        {kCampFireId, burnt_fire(kCampFireId, 0.0f)}, {kFirstTorchId, burnt_fire(kFirstTorchId, 0.0f)},
        {kFirstTorchId + 1, burnt_fire(kFirstTorchId + 1, 5.0f)}, {kFirstTorchId + 2, burnt_fire(kFirstTorchId + 2, 0.0f)}};
    BurntTorches burnt;
    EXPECT_TRUE(burnt.sweep(records, 60).empty()) << "found burnt out now";
    // One lit again is forgotten, and counts afresh when it burns out again.
    records[kFirstTorchId + 2].fuel = 1.0f;
    EXPECT_TRUE(burnt.sweep(records, 120).empty());
    records[kFirstTorchId + 1].fuel = 0.0f;
    records[kFirstTorchId + 2].fuel = 0.0f;
    EXPECT_TRUE(burnt.sweep(records, 180).empty());
    EXPECT_TRUE(burnt.sweep(records, 60 + kBurntTorchTicks - 1).empty()) << "a tick short of a minute";
    EXPECT_EQ(burnt.sweep(records, 60 + kBurntTorchTicks), std::vector<std::uint64_t>{kFirstTorchId});
    records.erase(kFirstTorchId);
    EXPECT_EQ(burnt.sweep(records, 180 + kBurntTorchTicks),
              (std::vector<std::uint64_t>{kFirstTorchId + 1, kFirstTorchId + 2}));
    records.erase(kFirstTorchId + 1);
    records.erase(kFirstTorchId + 2);
    // A torch picked up before its minute is forgotten with it.
    records[kFirstTorchId + 3] = burnt_fire(kFirstTorchId + 3, 0.0f);
    EXPECT_TRUE(burnt.sweep(records, 10'000).empty());
    records.erase(kFirstTorchId + 3);
    EXPECT_TRUE(burnt.sweep(records, 10'060).empty());
    records[kFirstTorchId + 3] = burnt_fire(kFirstTorchId + 3, 0.0f);
    EXPECT_TRUE(burnt.sweep(records, 10'000 + kBurntTorchTicks).empty()) << "its minute began again";
}

} // namespace
} // namespace brimlet_server
