#pragma once
// The foliage worker: turns the replicated vegetation frame into cube instances on its own
// thread — the organisms' cubes filtered against the terrain, and ground cover on the terrain
// surface around the viewer — keeping the decoded cover field and the last cover cubes between
// requests.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_client/window/platform/client_run_error.hpp>
#include <quarn_client/window/bridge/worker_fault.hpp>
#include <quarn_core/channel.hpp>
#include <quarn_ecology/cover/cover_error.hpp>
#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/cover/plant_cubes.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

/// One visual cube of the ecology library; its colour indexes the foliage materials.
using PlantCube = quarn_ecology::cover::PlantCube;

/// (surface y, material of the solid cell under it) of a 0.25 m column.
using GroundSurface = quarn_ecology::cover::GroundSurface;
using GroundProbe = quarn_ecology::cover::GroundQuery;
/// Whether a column's cover was trampled.
using DisturbedLookup = std::function<bool(std::int64_t x, std::int64_t z)>;

/// A cover field that gives no cover.
struct CoverFieldError {
    /// The collectors of a program built without the ecology library's decoder.
    struct NoDecoder {
        friend bool operator==(const NoDecoder&, const NoDecoder&) = default;
    };
    struct Refused {
        quarn_ecology::cover::CoverError error;
        friend bool operator==(const Refused&, const Refused&) = default;
    };

    std::variant<NoDecoder, Refused> value;

    /// "no cover field decoder", or the decoder's text ("cover field truncated").
    std::string message() const;
    friend bool operator==(const CoverFieldError&, const CoverFieldError&) = default;
};

/// What the worker takes from the ecology library.
struct FoliageCollectors {
    /// Errors: CoverFieldError.
    std::function<std::expected<quarn_ecology::cover::CoverField, CoverFieldError>(
        std::uint32_t side, std::span<const std::uint8_t> bytes)>
        decode_cover_field;
    std::function<DisturbedLookup(std::span<const quarn_ecology::cover::DisturbedCover> disturbed)> disturbed_lookup;
    /// (frame, viewer, radius, near-detail radius) → cubes, nearest organisms first.
    std::function<std::vector<PlantCube>(const quarn_ecology::living::VegetationVisual& frame,
                                         std::array<float, 3> viewer, float radius, float near_radius)>
        collect_plant_cubes;
    /// (field, cover species, seed, kind, viewer, radius, ground, disturbed, limit) → cubes.
    std::function<std::vector<PlantCube>(const quarn_ecology::cover::CoverField& field,
                                         std::span<const quarn_ecology::cover::CoverSpecies> species,
                                         std::uint64_t seed, std::uint8_t kind, std::array<float, 3> viewer,
                                         float radius, const GroundProbe& ground, const DisturbedLookup& disturbed,
                                         std::size_t limit)>
        collect_cover_cubes;

    /// Collectors that find nothing, for a program built without them.
    static FoliageCollectors none();
    /// The ecology library's cover-field decoder, disturbed-cover map and cube collectors.
    static FoliageCollectors from_ecology();
};

struct FoliageRequest {
    std::shared_ptr<const quarn_ecology::living::VegetationVisual> source;
    /// Bricks with a terrain mesh in the scene.
    std::set<quarn_voxel::BrickCoord> resident_chunks;
    std::uint64_t id = 0;
    std::array<float, 3> viewer{};
    std::optional<quarn_voxel::Volume> terrain;
};

struct FoliageReply {
    std::uint64_t id = 0;
    std::vector<quarn_render::CubeInstance> instances;
};

inline constexpr std::size_t kMaxCoverCubes = 48'000;
inline constexpr std::size_t kMaxColumnMemory = 400'000;
inline constexpr float kPlantNearDetailRadius = 36.0f;
inline constexpr auto kCoverSettleTime = std::chrono::seconds(3);

/// The first surface at or near `hint` in column (x, z): the lowest air cell above a solid one,
/// within 48 steps, whose solid cell's brick is in `meshed`; the hint moves to it.
std::optional<GroundSurface> ground_below(const quarn_voxel::Volume& volume,
                                          const std::set<quarn_voxel::BrickCoord>& meshed, std::int64_t x,
                                          std::int64_t z, std::int64_t& hint);

/// (x, y, z, w) of q_y(yaw) · q_z(tilt).
std::array<float, 4> plant_rotation(float yaw, float tilt);

/// The worker's state between requests.
class FoliageBuilder {
public:
    using Clock = std::chrono::steady_clock;

    FoliageBuilder(std::uint32_t material_base, FoliageCollectors collectors,
                   std::function<Clock::time_point()> clock = &Clock::now);

    /// The request's instances: plant cubes clear of the terrain, then cover, merged per column.
    std::vector<quarn_render::CubeInstance> build(const FoliageRequest& request);

    /// The ground callback of one cover collection: a column whose surface moved shows no cover
    /// for 3 s unless it is disturbed.
    std::optional<GroundSurface> cover_ground_probe(const quarn_voxel::Volume& terrain,
                                                    const std::set<quarn_voxel::BrickCoord>& meshed,
                                                    const DisturbedLookup& disturbed, std::int64_t& hint,
                                                    std::int64_t x, std::int64_t z);

    /// How many times the cover field was decoded.
    std::uint64_t decodes() const { return m_decodes; }
    std::size_t column_memory_size() const { return m_columns.size(); }

private:
    struct ColumnKey {
        std::int64_t x;
        std::int64_t z;
        friend bool operator==(const ColumnKey&, const ColumnKey&) = default;
    };
    struct ColumnKeyHash {
        std::size_t operator()(const ColumnKey& k) const noexcept;
    };
    struct ColumnMemory {
        std::int64_t y = 0;
        std::optional<Clock::time_point> pending_since;
    };
    struct FieldCache {
        std::vector<std::uint8_t> bytes;
        std::uint32_t side = 0;
        quarn_ecology::cover::CoverField field;
    };
    using CoverKey = std::array<std::uint64_t, 8>;

    /// The cover of the request, valid until the next request.
    const std::vector<PlantCube>& cover_cubes(const FoliageRequest& request,
                                              const quarn_ecology::living::VegetationVisual& frame);

    std::uint32_t m_material_base;
    FoliageCollectors m_collectors;
    std::function<Clock::time_point()> m_clock;
    std::optional<FieldCache> m_field;
    std::optional<std::pair<CoverKey, std::vector<PlantCube>>> m_cover;
    std::unordered_map<ColumnKey, ColumnMemory, ColumnKeyHash> m_columns;
    std::uint64_t m_decodes = 0;
};

/// The request's frame with only the organisms that stand on meshed terrain.
quarn_ecology::living::VegetationVisual foliage_frame(const quarn_ecology::living::VegetationVisual& source,
                                                      const std::set<quarn_voxel::BrickCoord>& resident);

using FoliageRequestSender = quarn_core::Sender<FoliageRequest>;
using FoliageReplyReceiver = quarn_core::Receiver<FoliageReply>;

/// Answers requests until the request channel closes or the window is gone.
void foliage_worker(quarn_core::Receiver<FoliageRequest> requests, quarn_core::Sender<FoliageReply> replies,
                    FoliageBuilder builder);

/// Starts "quarn-client-foliage" with two channels of capacity 1; its failure goes to `fault`
/// (when given). Error: the render variant, "foliage worker: " and the system's text.
std::expected<std::pair<FoliageRequestSender, FoliageReplyReceiver>, ClientRunError> spawn_foliage_worker(
    std::uint32_t material_base, FoliageCollectors collectors, std::shared_ptr<WorkerFault> fault = {});

} // namespace quarn_client::window
