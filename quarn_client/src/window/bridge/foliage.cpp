/*
 * Builds foliage cube instances on a worker thread, one request at a time. FoliageBuilder::build
 * keeps the organisms on meshed terrain, fetches ground cover through two caches, adds the plant
 * cubes that FoliageCubes lets through and merges the result. The collecting itself goes through
 * the replaceable functions of FoliageCollectors. The builder remembers column heights between
 * jobs and takes no lock, so it must stay with one thread; spawn_foliage_worker moves it into the
 * worker together with the channel ends.
 */
#include <quarn_client/window/bridge/foliage.hpp>

#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <quarn_client/window/foliage_cubes.hpp>
#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/thread.hpp>
#include <quarn_ecology/cover/disturbed_cover_map.hpp>
#include <quarn_render/cube_mesh.hpp>

namespace quarn_client::window {
namespace {

using quarn_voxel::CellSample;
using quarn_voxel::GlobalCell;

bool vegetation_trace_on() {
    // Read once on first use; later changes to the environment have no effect.
    static const bool on = std::getenv("QUARN_VEGETATION_TRACE") != nullptr;
    return on;
}

std::int64_t saturating_floor(float v) {
    if (std::isnan(v))
        return 0;
    // Floor comes before the cast, so -0.5 becomes -1. A plain cast would round towards zero and
    // make the cells around the origin uneven.
    return quarn_core::saturating_cast<std::int64_t>(std::floor(static_cast<double>(v)));
}

quarn_render::CubeInstance to_instance(const PlantCube& cube, std::uint32_t material_base) {
    quarn_render::CubeInstance out;
    out.offset = cube.centre;
    out.size = cube.size;
    // The cube's colour is an index counted from material_base.
    out.material = cube.colour + material_base;
    out.rotation = plant_rotation(cube.yaw, cube.tilt);
    return out;
}

/// The disturbed lookup of `from_ecology`: the cover collector of the same table reads the ages
/// from the map it carries.
struct DisturbedColumns {
    std::shared_ptr<const quarn_ecology::cover::DisturbedCoverMap> map;
    bool operator()(std::int64_t x, std::int64_t z) const { return map->contains(x, z); }
};

} // namespace

std::string CoverFieldError::message() const {
    if (const auto* refused = std::get_if<Refused>(&value))
        return std::string(quarn_ecology::cover::to_string(refused->error));
    return "no cover field decoder";
}

// Fills every function with one that does nothing, so the builder can call them without testing
// for empty functions. The decoder returns an error, which makes cover_cubes stop before it asks
// for any cover.
FoliageCollectors FoliageCollectors::none() {
    FoliageCollectors c;
    c.decode_cover_field = [](std::uint32_t, std::span<const std::uint8_t>)
        -> std::expected<quarn_ecology::cover::CoverField, CoverFieldError> {
        return std::unexpected(CoverFieldError{CoverFieldError::NoDecoder{}});
    };
    c.disturbed_lookup = [](std::span<const quarn_ecology::cover::DisturbedCover>) -> DisturbedLookup {
        return [](std::int64_t, std::int64_t) { return false; };
    };
    c.collect_plant_cubes = [](const quarn_ecology::living::VegetationVisual&, std::array<float, 3>, float, float) {
        return std::vector<PlantCube>{};
    };
    c.collect_cover_cubes = [](const quarn_ecology::cover::CoverField&,
                               std::span<const quarn_ecology::cover::CoverSpecies>, std::uint64_t, std::uint8_t,
                               std::array<float, 3>, float, const GroundProbe&, const DisturbedLookup&,
                               std::size_t) { return std::vector<PlantCube>{}; };
    return c;
}

FoliageCollectors FoliageCollectors::from_ecology() {
    FoliageCollectors c = none();
    c.decode_cover_field = [](std::uint32_t side, std::span<const std::uint8_t> bytes)
        -> std::expected<quarn_ecology::cover::CoverField, CoverFieldError> {
        quarn_ecology::cover::EncodedCoverField encoded{side, {bytes.begin(), bytes.end()}};
        auto decoded = quarn_ecology::cover::decode_cover_field(encoded);
        if (!decoded)
            return std::unexpected(CoverFieldError{CoverFieldError::Refused{decoded.error()}});
        return std::move(*decoded);
    };
    c.disturbed_lookup = [](std::span<const quarn_ecology::cover::DisturbedCover> disturbed) -> DisturbedLookup {
        // The map sits behind a shared pointer, so copying the lookup function shares one map
        // instead of duplicating it.
        return DisturbedColumns{std::make_shared<const quarn_ecology::cover::DisturbedCoverMap>(
            quarn_ecology::cover::DisturbedCoverMap::build(disturbed))};
    };
    c.collect_plant_cubes = [](const quarn_ecology::living::VegetationVisual& frame, std::array<float, 3> viewer,
                               float radius, float near_radius) {
        return quarn_ecology::cover::collect_plant_cubes(frame, viewer, radius, near_radius);
    };
    c.collect_cover_cubes = [](const quarn_ecology::cover::CoverField& field,
                               std::span<const quarn_ecology::cover::CoverSpecies> species, std::uint64_t seed,
                               std::uint8_t season, std::array<float, 3> viewer, float radius,
                               const GroundProbe& ground, const DisturbedLookup& disturbed, std::size_t limit) {
        // A lookup from elsewhere carries no ages: its columns are then treated as undisturbed.
        static const quarn_ecology::cover::DisturbedCoverMap kUndisturbed;
        // target returns null unless the function holds exactly a DisturbedColumns, so wrapping
        // that lookup in another lambda would lose its ages.
        const DisturbedColumns* columns = disturbed.target<DisturbedColumns>();
        return quarn_ecology::cover::collect_cover_cubes(field, species, seed, season, viewer, radius, ground,
                                                         columns ? *columns->map : kUndisturbed, limit);
    };
    return c;
}

// Searches from hint for an empty cell directly above a solid one, going up while in solid and
// down while over empty. With hint 20 and the top solid cell at 17 it tries 20 and 19 and returns
// 18 with the material of cell 17. It gives up after 48 steps, or on reaching a cell whose content
// is unavailable.
std::optional<GroundSurface> ground_below(const quarn_voxel::Volume& volume,
                                          const std::set<quarn_voxel::BrickCoord>& meshed, std::int64_t x,
                                          std::int64_t z, std::int64_t& hint) {
    std::int64_t y = hint;
    for (int step = 0; step < 48; ++step) {
        const auto here = volume.sample(GlobalCell{x, y, z});
        if (!here || here->kind == CellSample::Kind::Unavailable)
            return std::nullopt;
        if (here->kind == CellSample::Kind::Solid) {
            y += 1;
            continue;
        }
        const GlobalCell below{x, y - 1, z};
        const auto under = volume.sample(below);
        if (!under || under->kind == CellSample::Kind::Unavailable)
            return std::nullopt;
        if (under->kind == CellSample::Kind::Empty) {
            y -= 1;
            continue;
        }
        // Ground in a brick that is not meshed is refused, so cover does not float where no
        // terrain is drawn.
        if (!meshed.contains(below.split().brick))
            return std::nullopt;
        // Updated only on success, so the next column starts near the last found ground and a
        // failed search does not lead it astray.
        hint = y;
        return GroundSurface{y, under->material};
    }
    return std::nullopt;
}

// Tilts about Z first, then turns about Y, as a quaternion in x, y, z, w order. With yaw 0 it
// reduces to {0, 0, st, ct}, a plain tilt.
std::array<float, 4> plant_rotation(float yaw, float tilt) {
    const float sy = std::sin(yaw * 0.5f), cy = std::cos(yaw * 0.5f);
    const float st = std::sin(tilt * 0.5f), ct = std::cos(tilt * 0.5f);
    return {sy * st, sy * ct, cy * st, cy * ct};
}

// Copies everything except the organisms, which are kept only if they stand on meshed terrain. The
// cover fields pass through untouched, since the ground probe filters cover column by column.
quarn_ecology::living::VegetationVisual foliage_frame(const quarn_ecology::living::VegetationVisual& source,
                                                      const std::set<quarn_voxel::BrickCoord>& resident) {
    quarn_ecology::living::VegetationVisual frame;
    frame.schema = source.schema;
    frame.clock_ms = source.clock_ms;
    frame.season = source.season;
    frame.seed = source.seed;
    frame.species = source.species;
    frame.cover_species = source.cover_species;
    frame.cover_field = source.cover_field;
    frame.disturbed = source.disturbed;
    for (const auto& organism : source.organisms) {
        // An organism whose species is not in the table is treated as not being a tree.
        bool tree = false;
        for (const auto& s : source.species)
            if (s.id == organism.species) {
                tree = s.tree;
                break;
            }
        if (organism_on_meshed_terrain(organism.root, organism.cells, tree, resident))
            frame.organisms.push_back(organism);
    }
    return frame;
}

std::size_t FoliageBuilder::ColumnKeyHash::operator()(const ColumnKey& k) const noexcept {
    // Unsigned arithmetic makes the multiplication wrap in a defined way for negative coordinates
    // too. Different multipliers and shifts keep x and z from being interchangeable.
    const auto a = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
    const auto b = static_cast<std::uint64_t>(k.z) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(a ^ (b >> 17) ^ (b << 29));
}

FoliageBuilder::FoliageBuilder(std::uint32_t material_base, FoliageCollectors collectors,
                               std::function<Clock::time_point()> clock)
    : m_material_base(material_base), m_collectors(std::move(collectors)), m_clock(std::move(clock)) {}

// Finds the ground for one cover column, but holds back a height that has just changed. Until
// kCoverSettleTime has passed the column reports no ground and so carries no cover, which keeps
// cover from jumping along with terrain that is still changing.
std::optional<GroundSurface> FoliageBuilder::cover_ground_probe(const quarn_voxel::Volume& terrain,
                                                                const std::set<quarn_voxel::BrickCoord>& meshed,
                                                                const DisturbedLookup& disturbed, std::int64_t& hint,
                                                                std::int64_t x, std::int64_t z) {
    const std::optional<GroundSurface> surface = ground_below(terrain, meshed, x, z, hint);
    if (!surface)
        return std::nullopt;
    // A column seen for the first time is accepted at once, as there is no earlier height to
    // compare with.
    const auto [entry, fresh] = m_columns.try_emplace(ColumnKey{x, z}, ColumnMemory{surface->first, std::nullopt});
    if (fresh)
        return surface;
    ColumnMemory& memory = entry->second;
    // A disturbed column takes its new height without waiting.
    if (memory.y != surface->first && !(disturbed && disturbed(x, z))) {
        const Clock::time_point now = m_clock();
        // The wait runs from the first probe that saw a different height. A further change does
        // not restart it, but a return to the remembered height clears it below.
        if (!memory.pending_since)
            memory.pending_since = now;
        if (now - *memory.pending_since < kCoverSettleTime)
            return std::nullopt;
    }
    memory.y = surface->first;
    memory.pending_since.reset();
    return surface;
}

// The reference points into m_cover or to a static empty list, so it holds only until the next
// call on this builder.
const std::vector<PlantCube>& FoliageBuilder::cover_cubes(const FoliageRequest& request,
                                                          const quarn_ecology::living::VegetationVisual& frame) {
    static const std::vector<PlantCube> kNoCover;
    if (!request.terrain || frame.cover_species.empty() || std::getenv("QUARN_NO_COVER") != nullptr)
        return kNoCover;
    const auto& encoded = frame.cover_field;
    // The encoded bytes are compared in full, so the field is decoded again only when its content
    // or side changes.
    if (!m_field || m_field->side != encoded.side || m_field->bytes != encoded.bytes) {
        ++m_decodes;
        auto decoded = m_collectors.decode_cover_field(encoded.side, encoded.bytes);
        if (!decoded) {
            // Dropping the old field means a refused one is tried again on the next call, and
            // stale cover is not shown in the meantime.
            m_field.reset();
            return kNoCover;
        }
        m_field = FieldCache{encoded.bytes, encoded.side, std::move(*decoded)};
    }
    // Cover is collected again only when a part of this key changes. The viewer counts in steps of
    // 2: x = 4.1 and x = 5.9 both give 2, so small moves reuse the result. The clock part changes
    // every 10,000 ms, which also lets columns still waiting to settle be probed again without any
    // movement.
    const CoverKey key{static_cast<std::uint64_t>(saturating_floor(0.5f * request.viewer[0])),
                       static_cast<std::uint64_t>(saturating_floor(0.5f * request.viewer[2])),
                       static_cast<std::uint64_t>(frame.season),
                       request.terrain->change_stamp(),
                       request.resident_chunks.size(),
                       frame.seed,
                       frame.clock_ms / 10'000,
                       frame.disturbed.size()};
    if (m_cover && m_cover->first == key)
        return m_cover->second;

    // Converts the viewer's height to cells at four per unit: 10.3 gives 41. The search for the
    // first column starts there, and the later ones follow the hint.
    std::int64_t hint = saturating_floor(4.0f * request.viewer[1]);
    const DisturbedLookup disturbed = m_collectors.disturbed_lookup(frame.disturbed);
    // Forgetting every column is harmless to the result's form: each one then counts as new and
    // takes its current ground at once. The check runs before the probing, so one job can take the
    // map above the limit.
    if (m_columns.size() > kMaxColumnMemory)
        m_columns.clear();
    const quarn_voxel::Volume& terrain = *request.terrain;
    // Captures locals by reference, hint included, so the probe must not outlive the collector
    // call below.
    const GroundProbe ground = [&](std::int64_t x, std::int64_t z) {
        return cover_ground_probe(terrain, request.resident_chunks, disturbed, hint, x, z);
    };
    std::vector<PlantCube> cubes =
        m_collectors.collect_cover_cubes(m_field->field, frame.cover_species, frame.seed,
                                         static_cast<std::uint8_t>(frame.season), request.viewer, view_distance(),
                                         ground, disturbed, kMaxCoverCubes);
    m_cover.emplace(key, std::move(cubes));
    return m_cover->second;
}

std::vector<quarn_render::CubeInstance> FoliageBuilder::build(const FoliageRequest& request) {
    if (!request.source)
        return {};
    // A filtered copy; the request's source stays unchanged.
    const quarn_ecology::living::VegetationVisual frame = foliage_frame(*request.source, request.resident_chunks);
    const std::vector<PlantCube>& cover = cover_cubes(request, frame);
    const std::vector<PlantCube> plants =
        m_collectors.collect_plant_cubes(frame, request.viewer, view_distance(), kPlantNearDetailRadius);

    std::vector<quarn_render::CubeInstance> instances;
    instances.reserve(plants.size() + cover.size());
    // Only plant cubes are checked against the terrain, and a null pointer stands for no terrain.
    // Cover cubes are added as they are, since the ground probe already placed them.
    FoliageCubes<PlantCube> clear(plants, request.terrain ? &*request.terrain : nullptr);
    while (const std::optional<PlantCube> cube = clear.next_clear())
        instances.push_back(to_instance(*cube, m_material_base));
    for (const PlantCube& cube : cover)
        instances.push_back(to_instance(cube, m_material_base));
    return quarn_render::merge_cover_columns(instances);
}

void foliage_worker(quarn_core::Receiver<FoliageRequest> requests, quarn_core::Sender<FoliageReply> replies,
                    FoliageBuilder builder) {
    for (;;) {
        // The timeout only bounds one wait. After an idle hour the loop waits again, and only a
        // closed channel ends the worker.
        auto request = requests.recv(std::chrono::hours(1));
        if (!request) {
            if (request.error() == quarn_core::RecvError::Closed)
                return;
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        // The reply carries the request's id, so the receiver can tell which job it answers.
        FoliageReply reply{request->id, builder.build(*request)};
        if (vegetation_trace_on()) {
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            fmt::print(stderr, "quarn-vegetation-trace: job {} built {} instances in {:.1f} ms\n", reply.id,
                       reply.instances.size(), ms);
        }
        // The window takes one reply at a time; wait for room unless it has gone.
        for (;;) {
            auto sent = replies.try_send(std::move(reply));
            if (sent)
                break;
            if (sent.error().error == quarn_core::SendError::Closed)
                return;
            // A refused send hands the reply back. It must be taken back here, or the next attempt
            // would send a moved-from, empty one.
            reply = std::move(sent.error().value);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

std::expected<std::pair<FoliageRequestSender, FoliageReplyReceiver>, ClientRunError> spawn_foliage_worker(
    std::uint32_t material_base, FoliageCollectors collectors, std::shared_ptr<WorkerFault> fault) {
    // With room for one message each way, requests and replies cannot pile up behind a slow side.
    auto [request_tx, request_rx] = quarn_core::make_channel<FoliageRequest>(1);
    auto [reply_tx, reply_rx] = quarn_core::make_channel<FoliageReply>(1);
    // The thread body must be copyable; the channel ends and the builder travel in one block.
    struct Start {
        quarn_core::Receiver<FoliageRequest> requests;
        quarn_core::Sender<FoliageReply> replies;
        FoliageBuilder builder;
    };
    auto start = std::make_shared<Start>(
        Start{std::move(request_rx), std::move(reply_tx), FoliageBuilder(material_base, std::move(collectors))});
    try {
        quarn_core::spawn_named("quarn-client-foliage", [start, fault = std::move(fault)]() mutable {
            // Takes the contents onto the thread's own stack and releases the shared block, so the
            // channel ends close when this body finishes.
            Start taken = std::move(*start);
            start.reset();
            run_worker_body(fault.get(), "quarn-client-foliage", [&taken] {
                foliage_worker(std::move(taken.requests), std::move(taken.replies), std::move(taken.builder));
            });
        }).detach();
    } catch (const std::system_error& e) {
        // Only a failed thread start is turned into an error here; other exceptions pass to the
        // caller.
        return std::unexpected(ClientRunError::render(fmt::format("foliage worker: {}", e.what())));
    }
    // The caller holds the opposite ends. Dropping the request sender closes that channel and lets
    // the worker return.
    return std::pair{std::move(request_tx), std::move(reply_rx)};
}

} // namespace quarn_client::window
