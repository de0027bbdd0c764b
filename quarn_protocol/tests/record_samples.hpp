/*
 * Draws records from a seeded generator in such a way that they pass both the validation rules and
 * the field rules of the codec. Gen supplies the raw values, the small builders make the nested
 * parts, and control_record picks one of the control kinds and returns it as the variant. All
 * builders advance the same engine, so adding, removing or moving a draw changes the records that
 * follow for a given seed. Limits are built into the draws, so a changed protocol rule needs a
 * matching change here.
 */
#pragma once
// Random valid records of every kind this library's core defines, for round trips and mutation runs.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>

namespace quarn_protocol::samples {

// Source of random values with one engine as its whole state. What a call returns depends on the
// draws made before it, which is why builders take it by reference; a copy would repeat the same
// values.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : m_rng(seed) {}

    std::uint64_t u64() {
        // Mix the widths so every varint length shows up.
        unsigned bits = static_cast<unsigned>(m_rng() % 65);
        // The width is 0 to 64 bits. Width 0 is handled apart because shifting a 64-bit value by
        // 64 is undefined. Width 7 shifts by 57 and leaves 0 to 127, a one-byte varint.
        return bits == 0 ? 0 : (m_rng() >> (64 - bits));
    }
    // Setting the lowest bit rules out zero without changing the width, at the price of giving odd
    // numbers only.
    std::uint64_t nonzero() { return u64() | 1; }
    // Keeps the low 32 bits, so a draw wider than that still fills the field.
    std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(m_rng()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()) * ((m_rng() & 1) ? -1 : 1); }
    bool coin() { return m_rng() & 1; }
    // Gives 0 to n - 1, so callers add one to n where the limit itself is allowed.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : m_rng() % n; }
    // One of 2001 steps of 0.001 with both ends included: 0 gives -1.0, 1000 gives 0.0 and 2000
    // gives 1.0. This is the range allowed for a movement axis.
    float unit() { return static_cast<float>(static_cast<double>(m_rng() % 2001) / 1000.0 - 1.0); }
    std::array<float, 3> unit3() { return {unit(), unit(), unit()}; }
    // Steps of 1/64 m between -15625 and 15625. A double holds these exactly.
    double metres() { return static_cast<double>(static_cast<std::int64_t>(m_rng() % 2000001) - 1000000) / 64.0; }
    std::array<std::uint8_t, 32> hash() {
        std::array<std::uint8_t, 32> h;
        for (auto& b : h)
            b = u8();
        return h;
    }
    std::vector<std::uint8_t> blob(std::size_t min, std::size_t max) {
        // Both bounds are included, so blob(1, 64) has 1 + 0..63 bytes. max must not be below min,
        // or the unsigned difference wraps.
        std::vector<std::uint8_t> b(min + below(max - min + 1));
        for (auto& x : b)
            x = u8();
        return b;
    }
    // max counts bytes, not characters. With at most eleven pieces of at most nine bytes the text
    // stays within 99 bytes, so it does not reach the limits of 512 and 1024 that callers pass.
    std::string text(std::size_t max) {
        static constexpr const char* kPieces[] = {"a", "throttled", " ", "é", "水", "🙂", "z"};
        std::string s;
        std::size_t n = below(12);
        for (std::size_t i = 0; i < n; ++i) {
            std::string p = kPieces[below(std::size(kPieces))];
            // Stops before a piece that does not fit instead of cutting it, so a multi-byte
            // character is never split and the text stays valid UTF-8.
            if (s.size() + p.size() > max)
                break;
            s += p;
        }
        return s;
    }

private:
    std::mt19937_64 m_rng;
};

inline InputSample input_sample(Gen& g) {
    // The view direction may leave the unit range because it only has to be finite, whereas each
    // movement axis must stay within it.
    return {g.u64(), g.u64(), g.unit3(), {g.unit() * 9.0f, g.unit(), g.unit()}, g.u32()};
}

inline InputFrame input_frame(Gen& g) {
    InputFrame f;
    f.session_id = g.u64();
    f.entity = g.nonzero();
    f.seq = g.u64();
    f.tick = g.u64();
    f.movement = g.unit3();
    f.view_dir = {g.unit() * 5.0f, g.unit(), -1.0f};
    f.buttons = static_cast<std::uint32_t>(g.below(4));
    // Gives zero to three samples; three is the limit for a frame.
    std::size_t n = g.below(4);
    for (std::size_t i = 0; i < n; ++i)
        f.recent.push_back(input_sample(g));
    return f;
}

inline MotionSnapshot motion_snapshot(Gen& g) {
    MotionSnapshot s;
    s.server_tick = g.u64();
    s.stamp = g.u64();
    s.acked = g.u64();
    s.entity = g.nonzero();
    s.revision = g.u64();
    s.pose.translation = {g.metres(), g.metres(), g.metres()};
    // The fixed last component keeps the quaternion from having zero magnitude, which validation
    // refuses. The remainder keeps the other three within -32766 to 32766, so the cast to 16 bits
    // loses nothing.
    s.pose.rotation = {static_cast<std::int16_t>(g.i64() % 32767), static_cast<std::int16_t>(g.i64() % 32767),
                       static_cast<std::int16_t>(g.i64() % 32767), 32767};
    s.linear_velocity = g.unit3();
    s.angular_velocity = g.unit3();
    s.grounded = g.coin();
    // Maps -1..1 onto 0..1.
    s.endurance = (g.unit() + 1.0f) / 2.0f;
    s.exhausted = g.coin();
    return s;
}

inline ActionRequest action_request(Gen& g) {
    ActionRequest a;
    a.request_id = g.u64();
    a.sequence = g.u64();
    a.kind = static_cast<ActionKind>(g.below(kActionKindCount));
    a.tool = g.u16();
    a.aim_origin_m = {g.metres(), g.metres(), g.metres()};
    // The constant third axis keeps the direction from being zero, whatever the other two draws
    // are.
    a.aim_dir = {g.unit(), g.unit(), 0.5f};
    if (g.coin())
        a.target.value = ActionTarget::Body{g.nonzero()};
    a.brush.centre = {g.i64(), g.i64(), g.i64()};
    // The radius may be 0 to 65536 with the upper end included; 65537 would break the field rule.
    a.brush.radius = static_cast<std::int64_t>(g.below(65537));
    return a;
}

inline ActionStatus action_status(Gen& g) {
    ActionStatus s;
    s.request_id = g.u64();
    // The first case leaves the default outcome in place, so that alternative is drawn as well.
    switch (g.below(3)) {
    case 0:
        break;
    case 1:
        s.outcome.value = ActionOutcome::Rejected{g.text(1024)};
        break;
    default:
        s.outcome.value = ActionOutcome::Committed{g.nonzero()};
        break;
    }
    return s;
}

inline BrickRevision brick_revision(Gen& g) {
    return {quarn_core::VolumeId{g.nonzero()}, {g.i64(), g.i64(), g.i64()}, quarn_voxel::Revision{g.u64()}};
}

// shared_transfer is the id that all bulk split baselines of one transaction use. A bulk source
// patch draws its own id instead.
inline TopologyOp topology_op(Gen& g, std::uint64_t shared_transfer) {
    TopologyOp op;
    switch (g.below(7)) {
    case 0:
        op.value = TopologyOp::Brush{quarn_core::VolumeId{g.nonzero()}, {g.i64(), g.i64(), g.i64()},
                                     static_cast<std::int64_t>(g.below(65537)), g.u16()};
        break;
    case 1: {
        TopologyOp::CellRun run;
        run.volume.value = g.nonzero();
        // Halving x leaves room for the run: its last cell is start.x + len - 1 and has to fit in
        // 64 bits. y and z do not grow along the run, so they may take the full range.
        run.start = {g.i64() / 2, g.i64(), g.i64()};
        run.len = static_cast<std::uint32_t>(1 + g.below(MAX_CELL_RUN_LEN));
        run.material = g.u16();
        op.value = run;
        break;
    }
    case 2:
        op.value = TopologyOp::SplitChild{quarn_core::VolumeId{g.nonzero()}, quarn_core::VolumeId{g.nonzero()},
                                          g.nonzero()};
        break;
    case 3:
        op.value = TopologyOp::SplitBaseline{quarn_core::VolumeId{g.nonzero()}, quarn_core::VolumeId{g.nonzero()},
                                             g.nonzero(), g.blob(1, 64)};
        break;
    case 4:
        op.value = TopologyOp::SourcePatch{quarn_core::VolumeId{g.nonzero()}, g.blob(1, 64)};
        break;
    case 5:
        op.value = TopologyOp::BulkSplitBaseline{quarn_core::VolumeId{g.nonzero()},
                                                 quarn_core::VolumeId{g.nonzero()}, g.nonzero(), shared_transfer};
        break;
    default:
        // Distinct per op so two patches never share a transfer.
        op.value = TopologyOp::BulkSourcePatch{quarn_core::VolumeId{g.nonzero()}, g.u64() * 16 + 15};
        break;
    }
    return op;
}

// max_list is an exclusive bound for the lists, so the default of 6 gives up to five entries in
// each. Operations are drawn one to max_list times.
inline TopologyTransaction topology_transaction(Gen& g, std::size_t max_list = 6) {
    TopologyTransaction t;
    t.id = g.nonzero();
    t.tick = g.u64();
    t.seq = g.u64();
    t.aux = g.u32();
    for (std::size_t i = g.below(max_list); i > 0; --i)
        t.dependencies.push_back(g.nonzero());
    for (std::size_t i = g.below(max_list); i > 0; --i)
        t.before.push_back(brick_revision(g));
    for (std::size_t i = g.below(max_list); i > 0; --i)
        t.after.push_back(brick_revision(g));
    // A multiple of 16 has zero low bits, while a patch's own id ends in 15, so the two can never
    // be equal, even if the product wraps.
    std::uint64_t transfer = g.u64() * 16;
    std::size_t ops = 1 + g.below(max_list);
    bool patched = false;
    for (std::size_t i = 0; i < ops; ++i) {
        TopologyOp op = topology_op(g, transfer);
        // Only the first bulk patch is kept. Since a first draw is kept whatever its kind, the
        // transaction still has at least one operation, as validation demands.
        if (std::holds_alternative<TopologyOp::BulkSourcePatch>(op.value)) {
            if (patched)
                continue;
            patched = true;
        }
        t.ops.push_back(std::move(op));
    }
    for (std::size_t i = g.below(max_list); i > 0; --i)
        t.result_hashes.push_back({quarn_core::VolumeId{g.nonzero()}, g.hash()});
    return t;
}

// Any revisions and hashes are allowed here; just the volume id must not be zero.
inline RepairRequest repair_request(Gen& g) {
    RepairRequest q;
    if (g.coin())
        q.target.value = RepairTarget::Volume{quarn_core::VolumeId{g.nonzero()}};
    else
        q.target.value = RepairTarget::Brick{quarn_core::VolumeId{g.nonzero()}, {g.i64(), g.i64(), g.i64()}};
    q.expected_revision.value = g.u64();
    q.held_revision.value = g.u64();
    q.expected_hash = g.hash();
    q.held_hash = g.hash();
    return q;
}

inline Handshake handshake(Gen& g) {
    Handshake h;
    h.protocol_version = g.u16();
    h.content_manifest_hash = g.hash();
    h.world_id = (quarn_core::u128{g.u64()} << 64) | g.u64();
    h.generator_version = g.u32();
    h.algorithm_versions = {g.u32(), g.u32(), g.u32()};
    // Rates of zero are refused, hence 1 to 65535.
    h.tick_hz = {static_cast<std::uint16_t>(1 + g.below(65535)), static_cast<std::uint16_t>(1 + g.below(65535))};
    // Zero to eight codes, eight being the limit. Repeated codes are allowed.
    for (std::size_t i = g.below(9); i > 0; --i)
        h.cell_size_codes.push_back(g.u8());
    h.session_id = g.u64();
    // Each limit runs from 1 up to and including its protocol ceiling.
    h.limits = {static_cast<std::uint32_t>(1 + g.below(65536)), static_cast<std::uint32_t>(1 + g.below(1048576)),
                1 + g.below(67108864), static_cast<std::uint32_t>(1 + g.below(1100))};
    h.day_clock.day_length_s = static_cast<std::uint32_t>(3600 + g.below(5184000 - 3600 + 1));
    // Needs the day length drawn above, since the offset must lie below it.
    h.day_clock.start_offset_s = static_cast<std::uint32_t>(g.below(h.day_clock.day_length_s));
    return h;
}

inline ProgressionRequest progression_request(Gen& g) {
    ProgressionRequest p;
    p.request_id = g.nonzero();
    p.catalog_version = g.u32();
    p.inventory_revision = g.u64();
    // Without a craft the default action stays. A craft needs a nonzero recipe and batch, which
    // the lowest bit ensures.
    if (g.coin())
        p.action.value = ProgressionAction::Craft{static_cast<std::uint16_t>(g.u16() | 1), g.u32() | 1};
    return p;
}

inline ProgressionResponse progression_response(Gen& g) {
    ProgressionResponse p;
    p.request_id = g.nonzero();
    p.catalog_version = g.u32() | 1;
    p.inventory_revision = g.u64();
    switch (g.below(3)) {
    case 0:
        break;
    case 1:
        p.outcome.value = ProgressionOutcome::Crafted{};
        break;
    default:
        p.outcome.value =
            ProgressionOutcome::Rejected{static_cast<ProgressionRejection>(g.below(kProgressionRejectionCount))};
        break;
    }
    // Inventory ids must rise strictly. Each step adds 1 to 300, so up to nine stacks stay sorted
    // and unique, with ids no higher than 2700.
    std::uint16_t id = 0;
    for (std::size_t i = g.below(10); i > 0; --i) {
        id = static_cast<std::uint16_t>(id + 1 + g.below(300));
        if (id == 0)
            break;
        p.inventory.push_back({id, g.u32() | 1});
    }
    return p;
}

inline AdminRequest admin_request(Gen& g) {
    AdminRequest a;
    a.request_id = g.u64();
    switch (g.below(6)) {
    case 0:
        break;
    case 1:
        a.command.value = AdminCommand::SetSpringLevel{g.u8()};
        break;
    case 2:
        a.command.value = AdminCommand::SetDamGate{g.coin()};
        break;
    case 3:
        a.command.value = AdminCommand::Land{{g.i64(), g.i64(), g.i64()}};
        break;
    case 4: {
        // Kind and intensity are set independently, so both, either or neither may be present.
        AdminCommand::SetWeather w;
        if (g.coin())
            w.kind = static_cast<WeatherKind>(g.below(kWeatherKindCount));
        if (g.coin())
            w.intensity = static_cast<SnowIntensity>(g.below(kSnowIntensityCount));
        a.command.value = w;
        break;
    }
    default:
        a.command.value = AdminCommand::SetSeason{g.u8()};
        break;
    }
    return a;
}

inline CatalogueChunk catalogue_chunk(Gen& g) {
    CatalogueChunk c;
    c.transfer = g.u64();
    c.count = static_cast<std::uint32_t>(1 + g.below(kMaxCatalogueChunks));
    // The index depends on the count drawn just before, because it must be below it.
    c.index = static_cast<std::uint32_t>(g.below(c.count));
    c.catalogue_hash = g.hash();
    c.delta = g.coin();
    // A delta has to declare its expected world hash, and only a delta may name a resume basis.
    // That basis may equal the chunk limit, hence the + 1.
    if (c.delta) {
        c.expected_world_hash = g.hash();
        if (g.coin())
            c.resume_basis = static_cast<std::uint32_t>(g.below(kMaxCatalogueChunks + 1));
    }
    c.payload = g.blob(1, 80);
    return c;
}

/// One random valid record of a core control kind.
inline ControlRecord control_record(Gen& g) {
    // Each kind is equally likely. A control kind added to the variant needs its own case and a
    // higher bound here, or it will not be drawn.
    switch (g.below(13)) {
    case 0:
        return action_request(g);
    case 1:
        return action_status(g);
    case 2:
        return topology_transaction(g);
    case 3:
        return repair_request(g);
    case 4:
        return DurableThrough{g.u64()};
    case 5:
        return handshake(g);
    case 6:
        return progression_request(g);
    case 7:
        return progression_response(g);
    case 8:
        return admin_request(g);
    case 9:
        return AdminStatus{g.u64(), g.coin(), g.text(512)};
    case 10:
        return catalogue_chunk(g);
    case 11:
        // The highest chunk an ack may name is one below the limit, which is what below returns at
        // most.
        return CatalogueAck{g.u64(), static_cast<std::uint32_t>(g.below(kMaxCatalogueChunks))};
    default:
        return ControlProbe{g.u64(), g.coin()};
    }
}

} // namespace quarn_protocol::samples
