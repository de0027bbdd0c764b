// Random and mutated server records applied in turn to a replica of the small fixture terrain:
// topology transactions (the fake server's, mutated on the wire), repair patches, column water,
// snow, weather, creature, health and item records. Nothing may crash or be undefined, and a record the
// replica refuses leaves it as it was.
//
// The input is a run of steps: a kind byte, a length byte and that many bytes. Kind 0 decodes the
// bytes as one control record; kind 1 has the fake server edit its terrain and sends the
// transaction with the bytes XORed into its encoded frame; kind 2 builds a record of another
// kind from the bytes and mutates it the same way; kind 3 sends column water spans; kind 4 a
// repair patch built from the bytes; kind 5 evicts a brick, drains the held transactions or
// moves the viewer.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <quarn_core/log.hpp>
#include <quarn_core/zstd.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_replica/column_surface.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_replica/testing/replica_fixture.hpp>

namespace {

using namespace quarn_replica;
using namespace quarn_replica::testing;
namespace qp = quarn_protocol;

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool empty() const { return at >= bytes.size(); }
    std::uint8_t u8() { return at < bytes.size() ? bytes[at++] : 0; }
    std::uint64_t u64(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t{u8()} << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, bytes.size() - std::min(at, bytes.size()));
        const auto out = bytes.subspan(at, n);
        at += n;
        return out;
    }
};

// What a refused record must leave as it was. The largest tick and sequence seen are raised on
// receipt, before a transaction is checked, so they are not part of it.
struct Observed {
    qp::Digest32 world;
    std::uint64_t change_stamp = 0;
    std::vector<std::uint64_t> applied, repair_held, bulk_held;
    std::size_t catalogue_queue = 0;
    std::map<VolumeId, std::uint64_t> owners;
    std::map<std::uint64_t, VolumeId> bodies;
    std::set<std::uint64_t> removed_bodies;
    std::uint64_t creatures_revision = 0;
    std::size_t creatures = 0;
    std::optional<qp::WeatherSnapshot> weather;
    std::vector<qp::SnowSurfaceFrame> snow;
    std::size_t items = 0;
    std::optional<qp::PlayerHealth> health;
    friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const Replica& r) {
    Observed o;
    o.world = r.world_hash();
    o.change_stamp = r.change_stamp();
    for (const auto& [id, hash] : r.applied_transactions())
        o.applied.push_back(id);
    for (const auto& [id, held] : r.repair_held())
        o.repair_held.push_back(id);
    for (const auto& [id, held] : r.bulk_held())
        o.bulk_held.push_back(id);
    o.catalogue_queue = r.catalogue_queue().size();
    o.owners = r.volume_owners();
    o.bodies = r.body_volumes();
    o.removed_bodies = r.removed_bodies();
    o.creatures_revision = r.creatures().revision();
    o.creatures = r.creatures().states().size();
    o.weather = r.weather().weather();
    for (const auto& frame : r.snow_chunks())
        o.snow.push_back(*frame);
    o.items = r.world_items().size();
    o.health = r.player_health();
    return o;
}

void refused_leaves_it(const Observed& before, const Replica& replica) {
    if (!(observe(replica) == before))
        std::abort();
}

struct Fuzz {
    Replica replica = Replica::from_fixture(test_terrain());
    FakeServer server;
    // Made at the first water step, with a small field: most inputs have none.
    std::optional<ColumnSurfaces> water;
    ColumnSurfaces::Instant now{};

    ColumnSurfaces& surfaces() {
        if (!water) {
            water = ColumnSurfaces::create(now);
            water->set_field_size(64, 128);
        }
        return *water;
    }

    void apply(qp::ControlRecord& record) {
        const Observed before = observe(replica);
        if (auto* tx = std::get_if<qp::TopologyTransaction>(&record)) {
            const auto outcome = replica.apply_transaction(*tx);
            if (std::holds_alternative<TransactionOutcome::Rejected>(outcome.value))
                refused_leaves_it(before, replica);
        } else if (auto* weather = std::get_if<qp::WeatherSnapshot>(&record)) {
            if (const auto r = replica.apply_weather(*weather); !r) {
                (void)r.error().message();
                refused_leaves_it(before, replica);
            }
        } else if (auto* snow = std::get_if<qp::SnowSurfaceFrame>(&record)) {
            if (const auto r = replica.apply_snow_frame(*snow); !r) {
                (void)r.error().message();
                refused_leaves_it(before, replica);
            }
        } else if (auto* spawn = std::get_if<qp::CreatureSpawn>(&record)) {
            if (!replica.apply_creature_spawn(*spawn))
                refused_leaves_it(before, replica);
        } else if (auto* frame = std::get_if<qp::CreatureMotionFrame>(&record)) {
            replica.apply_creature_motion(*frame, now);
        } else if (auto* despawn = std::get_if<qp::CreatureDespawn>(&record)) {
            replica.apply_creature_despawn(despawn->id);
        } else if (auto* health = std::get_if<qp::PlayerHealth>(&record)) {
            replica.apply_player_health(*health);
        } else if (auto* items = std::get_if<qp::WorldItemUpdate>(&record)) {
            replica.apply_world_items(*items);
        } else if (auto* update = std::get_if<qp::ColumnWaterUpdate>(&record)) {
            apply_water(*update);
        }
    }

    void apply_water(const qp::ColumnWaterUpdate& update) {
        const auto spans = qp::decode_column_water_spans(update);
        if (!spans)
            return;
        ColumnSurfaces& w = surfaces();
        w.apply_update(update.tile_x, update.tile_z, update.window, *spans, now);
        now += std::chrono::milliseconds(50);
        (void)w.animate(w.seconds_since_creation(now));
        (void)w.height_at_locked(update.tile_x * 8.0 + 1.0, 1.0, update.tile_z * 8.0 + 1.0);
    }

    // The frame of a record with the reader's bytes XORed in at the offsets it names, decoded.
    static std::optional<qp::ControlRecord> mutated(const qp::ControlRecord& record, Reader& in) {
        auto frame = qp::encode_control_record(record);
        if (!frame)
            return std::nullopt;
        while (!in.empty() && !frame->empty()) {
            const std::size_t offset = in.u64(2) % frame->size();
            (*frame)[offset] ^= in.u8();
        }
        auto decoded = qp::decode_control_record(*frame);
        if (!decoded)
            return std::nullopt;
        return std::move(*decoded);
    }

    void server_transaction(Reader& in) {
        // Inside the fixture's bounds (128 x 64 x 128 cells), where the fake server can edit.
        const std::int64_t x = in.u8(), y = in.u8(), z = in.u8();
        const auto material = static_cast<quarn_voxel::MaterialId>(in.u8() % 3);
        const std::uint8_t shape = in.u8();
        qp::ControlRecord record{shape % 2 ? server.brush({3 + x % 122, 3 + y % 58, 3 + z % 122}, 1 + shape / 2 % 3, material)
                                           : server.cells({x % 88, y % 64, z % 128}, 1 + shape / 2 % 40, material)};
        if (auto sent = mutated(record, in))
            apply(*sent);
    }

    static qp::ControlRecord built(Reader& in) {
        switch (in.u8() % 7) {
        case 0: {
            qp::WeatherSnapshot w;
            w.state.epoch = in.u64(1);
            w.state.revision = in.u64(1);
            w.state.tick = in.u64(2);
            w.state.kind = static_cast<qp::WeatherKind>(in.u8() % 4);
            w.state.precipitation = static_cast<std::uint16_t>(in.u64(2));
            return w;
        }
        case 1: {
            qp::SnowSurfaceFrame s;
            s.epoch = in.u64(1);
            s.snapshot_sequence = in.u64(1);
            s.tick = in.u64(2);
            s.tile_x = static_cast<std::int8_t>(in.u8());
            s.tile_z = static_cast<std::int8_t>(in.u8());
            s.y = static_cast<std::int8_t>(in.u8());
            return s;
        }
        case 2: {
            qp::CreatureSpawn c;
            c.record.id = in.u64(1);
            return c;
        }
        case 3: {
            qp::CreatureMotionFrame f;
            f.tick = in.u64(2);
            for (std::uint8_t n = in.u8() % 4, i = 0; i < n; ++i) {
                qp::CreatureMotionEntry e;
                e.id = 1 + i + in.u8() % 4 * 4;
                e.position = {static_cast<double>(in.u8()), static_cast<double>(in.u8()), static_cast<double>(in.u8())};
                f.entries.push_back(e);
            }
            return f;
        }
        case 4:
            return qp::CreatureDespawn{qp::SCHEMA_VERSION, in.u64(1)};
        case 5: {
            qp::WorldItemUpdate u;
            for (std::uint8_t n = in.u8() % 4, i = 0; i < n; ++i)
                u.items.push_back({1 + in.u64(1), static_cast<std::uint16_t>(in.u8()),
                                   {static_cast<double>(in.u8()), 1.0, static_cast<double>(in.u8())}, 0.0f, {}});
            if (in.u8() % 2)
                u.removed.push_back(1 + in.u64(1));
            return u;
        }
        default:
            return qp::PlayerHealth{static_cast<std::uint16_t>(in.u64(2)), static_cast<std::uint16_t>(in.u64(2)),
                                    in.u8(), in.u8()};
        }
    }

    void water_spans(Reader& in) {
        qp::ColumnWaterUpdate update;
        update.tick = in.u64(1);
        update.tile_x = static_cast<std::int8_t>(in.u8());
        update.tile_z = static_cast<std::int8_t>(in.u8());
        update.window = in.u8() % 9;
        const auto rest = in.take(in.bytes.size());
        update.payload = quarn_core::zstd_compress(rest, 1);
        apply_water(update);
    }

    // A repair patch of up to three bricks, as the baseline decoders deliver them (the replica
    // checks what they do not).
    void geometry_patch(Reader& in) {
        qp::BaselineWorld patch;
        patch.tick = in.u64(1);
        qp::BaselineVolume volume;
        volume.volume_id = in.u8() % 4 == 0 ? in.u64(1) : kTerrain.value;
        for (std::uint8_t n = 1 + in.u8() % 3, i = 0; i < n; ++i) {
            qp::BaselineBrick brick;
            brick.coord = {in.u8() % 5, in.u8() % 3, in.u8() % 5};
            brick.revision = in.u64(1);
            brick.modified_air = in.u8() % 2 != 0;
            const std::uint8_t payload = in.u8();
            if (payload % 3 == 0) {
                brick.payload.value = qp::BrickPayload::Uniform{static_cast<quarn_voxel::MaterialId>(payload / 3 % 4)};
            } else if (payload % 3 == 1) {
                // Now and then a cell count the patch check refuses.
                std::vector<quarn_voxel::MaterialId> cells(in.u8() % 16 ? quarn_voxel::kBrickCells : in.u64(2), 1);
                for (std::uint8_t k = in.u8() % 8, j = 0; j < k; ++j)
                    if (!cells.empty())
                        cells[in.u64(2) % cells.size()] = static_cast<quarn_voxel::MaterialId>(in.u8() % 4);
                brick.payload.value = qp::BrickPayload::Dense{qp::DenseCellList(std::move(cells))};
            } else {
                qp::BrickPayload::Digest digest;
                digest.hash.bytes[0] = in.u8();
                digest.solid_cells = static_cast<std::uint32_t>(in.u64(2));
                brick.payload.value = digest;
            }
            volume.bricks.push_back(std::move(brick));
        }
        patch.volumes.push_back(std::move(volume));
        const Observed before = observe(replica);
        if (const auto r = replica.apply_geometry_patch(patch); !r) {
            (void)r.error().message();
            refused_leaves_it(before, replica);
        }
    }

    void other(Reader& in) {
        switch (in.u8() % 3) {
        case 0: {
            const auto coords = replica.terrain_volume()->brick_coords();
            if (!coords.empty()) {
                const Observed before = observe(replica);
                if (!replica.evict_brick(kTerrain, coords[in.u8() % coords.size()]))
                    refused_leaves_it(before, replica);
            }
            break;
        }
        case 1:
            (void)replica.drain_held_transactions();
            break;
        default:
            replica.set_viewer_block(static_cast<std::int8_t>(in.u8()) * 4.0, static_cast<std::int8_t>(in.u8()) * 4.0);
            (void)surfaces().recentre(static_cast<std::int8_t>(in.u8()) * 8.0, 0.0,
                                      static_cast<std::int8_t>(in.u8()) * 8.0);
            break;
        }
    }

    void step(std::uint8_t kind, Reader in) {
        switch (kind % 6) {
        case 0:
            if (auto record = qp::decode_control_record(in.bytes))
                apply(*record);
            break;
        case 1:
            server_transaction(in);
            break;
        case 2: {
            const qp::ControlRecord record = built(in);
            if (auto sent = mutated(record, in))
                apply(*sent);
            break;
        }
        case 3:
            water_spans(in);
            break;
        case 4:
            geometry_patch(in);
            break;
        default:
            other(in);
            break;
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The replica reports refusals in the log; thousands of runs a second would only fill it.
    quarn_core::log::set_sinks({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz fuzz;
    Reader all{std::span<const std::uint8_t>(data, size)};
    for (int steps = 0; !all.empty() && steps < 64; ++steps) {
        const std::uint8_t kind = all.u8();
        const std::size_t length = all.u8();
        fuzz.step(kind, Reader{all.take(length)});
    }
    // Whatever arrived, the replica still answers.
    (void)fuzz.replica.world_hash();
    (void)fuzz.replica.catalogue_digests();
    return 0;
}
