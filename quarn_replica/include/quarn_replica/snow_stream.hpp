#pragma once
// The snow stream of the replica: the latest frame of every snow chunk, bounded in count and
// size, and the environment epoch that the snow stream and the weather snapshots share.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <quarn_protocol/snow.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_render/snow_mesh.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_replica {

/// A snow chunk: 16 × 16 columns (tile = cell >> 4) at the cell height of the solid cell the snow
/// lies on. Ordered by tile x, tile z, level.
using SnowChunkKey = quarn_render::snow_mesh::SnowChunkKey;

inline constexpr std::size_t kSnowMaxStoredChunks = 6144;
inline constexpr std::uint64_t kSnowMaxStoredBytes = 16'777'216;

/// Why a snow frame was refused.
struct SnowFrameError {
    struct Invalid {
        quarn_protocol::RecordValidationError error;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct StaleEpoch {
        friend bool operator==(const StaleEpoch&, const StaleEpoch&) = default;
    };
    struct StaleSequence {
        friend bool operator==(const StaleSequence&, const StaleSequence&) = default;
    };
    std::variant<Invalid, StaleEpoch, StaleSequence> value;

    /// The validation error's text, "stale snow world epoch" or "stale snow stream sequence".
    std::string message() const;
    friend bool operator==(const SnowFrameError&, const SnowFrameError&) = default;
};

using SharedSnowFrame = std::shared_ptr<const quarn_protocol::SnowSurfaceFrame>;

class SnowStream {
public:
    /// Stores the frame as its chunk's latest (a frame without surfaces and footprints deletes
    /// the chunk), evicting the chunks farthest from the focus past 6144 chunks or 16 MiB.
    /// Errors: Invalid, StaleEpoch, StaleSequence; the stream is then unchanged.
    std::expected<void, SnowFrameError> apply_frame(quarn_protocol::SnowSurfaceFrame frame);
    /// Removes the chunk's frame if any.
    void remove_chunk(const SnowChunkKey& key);
    /// The snow depth on that column at that level (m); 0 when there is none.
    float depth_at(const quarn_voxel::GlobalCell& cell) const;
    /// The stored frames in key order.
    std::vector<SharedSnowFrame> chunks() const;

    /// Moves to `epoch` when it is newer (dropping all snow); otherwise drops the chunks of older
    /// epochs one by one.
    void observe_epoch(std::uint64_t epoch);
    /// A new world: the epoch rises by one and the stored snow is dropped, so frames of the old
    /// world are refused as stale.
    void start_new_world();

    /// The tile of the local player that orders eviction.
    void set_focus(std::int32_t tile_x, std::int32_t tile_z) { m_focus_x = tile_x, m_focus_z = tile_z; }
    /// The focus tile of a position in metres (one snow tile is 4 m); NaN gives 0, the rest saturates.
    void set_focus_from_position(double x, double z);

    const std::map<SnowChunkKey, SharedSnowFrame>& chunk_map() const { return m_chunks; }
    std::uint64_t environment_epoch() const { return m_environment_epoch; }
    std::uint64_t last_snow_sequence() const { return m_last_sequence; }
    std::uint64_t snow_chunk_bytes() const { return m_chunk_bytes; }
    std::uint64_t environment_revision() const { return m_environment_revision; }
    std::int32_t focus_x() const { return m_focus_x; }
    std::int32_t focus_z() const { return m_focus_z; }

private:
    void raise_revision();
    void drop_all();

    std::map<SnowChunkKey, SharedSnowFrame> m_chunks;
    std::uint64_t m_environment_epoch = 0;
    std::uint64_t m_last_sequence = 0;
    std::uint64_t m_chunk_bytes = 0;
    std::uint64_t m_environment_revision = 0;
    std::int32_t m_focus_x = 0;
    std::int32_t m_focus_z = 0;
};

/// The size estimate of a stored frame: 66 per surface, 60 per footprint and 64.
std::uint64_t snow_frame_bytes(const quarn_protocol::SnowSurfaceFrame& frame);

} // namespace quarn_replica
