/*
 * Stores snow surface frames by tile and height and answers how deep the snow lies at one cell. A
 * frame passes validation, the epoch check and the sequence check before it replaces its chunk;
 * chunks are then evicted by distance from the focus until the count and byte limits hold. A newer
 * epoch, whether it arrives with a frame, by observation or through a new world, empties the store
 * and restarts the sequence. Accepted frames and dropped epochs raise the environment revision.
 */
#include <quarn_replica/snow_stream.hpp>

#include <cmath>
#include <limits>

#include <quarn_core/numeric.hpp>

#include "overloaded.hpp"

namespace quarn_replica {
namespace {

// Height plays no part, so chunks of one tile at different y are equally far: tile (3, -2) seen
// from focus (0, 0) is at distance 3.
std::int64_t chebyshev(const SnowChunkKey& key, std::int32_t fx, std::int32_t fz) {
    return quarn_core::chebyshev_distance<2>({key.tile_x, key.tile_z}, {fx, fz});
}

// Floors instead of truncating, so tiles stay 4 metres wide across zero: -0.5 gives tile -1, where
// truncation would give 0. Quotients beyond the int32 range clamp to its ends.
std::int32_t focus_tile(double metres) {
    return quarn_core::saturating_cast<std::int32_t>(std::floor(metres / 4.0));
}

} // namespace

std::string SnowFrameError::message() const {
    return std::visit(Overloaded{
                          [](const Invalid& e) { return e.error.message(); },
                          [](const StaleEpoch&) { return std::string("stale snow world epoch"); },
                          [](const StaleSequence&) { return std::string("stale snow stream sequence"); },
                      },
                      value);
}

// Size charged against the byte limit: 2 surfaces and 1 footprint give 132 + 60 + 64 = 256. An
// overflowing count saturates, since a wrapped product would make a huge frame look small.
std::uint64_t snow_frame_bytes(const quarn_protocol::SnowSurfaceFrame& frame) {
    using quarn_core::saturating_add;
    const std::uint64_t surfaces = quarn_core::checked_mul<std::uint64_t>(66, frame.surfaces.size())
                                       .value_or(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t footprints = quarn_core::checked_mul<std::uint64_t>(60, frame.footprints.size())
                                         .value_or(std::numeric_limits<std::uint64_t>::max());
    return saturating_add(saturating_add(surfaces, footprints), std::uint64_t{64});
}

void SnowStream::raise_revision() {
    m_environment_revision = quarn_core::saturating_add<std::uint64_t>(m_environment_revision, 1);
}

void SnowStream::drop_all() {
    m_chunks.clear();
    m_chunk_bytes = 0;
    m_last_sequence = 0;
}

std::expected<void, SnowFrameError> SnowStream::apply_frame(quarn_protocol::SnowSurfaceFrame frame) {
    if (auto valid = frame.validate(); !valid)
        return std::unexpected(SnowFrameError{SnowFrameError::Invalid{valid.error()}});
    if (frame.epoch < m_environment_epoch)
        return std::unexpected(SnowFrameError{SnowFrameError::StaleEpoch{}});
    // The epoch rise stands even when the sequence check below refuses the frame. The last
    // sequence is 0 by then, so the first accepted frame of an epoch needs a sequence of at least
    // 1.
    if (frame.epoch > m_environment_epoch) {
        m_environment_epoch = frame.epoch;
        drop_all();
        raise_revision();
    }
    if (frame.snapshot_sequence <= m_last_sequence)
        return std::unexpected(SnowFrameError{SnowFrameError::StaleSequence{}});

    m_last_sequence = frame.snapshot_sequence;
    const SnowChunkKey key{frame.tile_x, frame.tile_z, frame.y};
    // The old chunk must go first: emplace would keep an existing entry. A frame with neither
    // surfaces nor footprints stops after this and so clears its chunk.
    remove_chunk(key);
    if (!frame.surfaces.empty() || !frame.footprints.empty()) {
        // Size and key are taken before the frame is moved from. The new chunk competes in the
        // eviction too and may itself be the one removed.
        m_chunk_bytes = quarn_core::saturating_add(m_chunk_bytes, snow_frame_bytes(frame));
        m_chunks.emplace(key, std::make_shared<const quarn_protocol::SnowSurfaceFrame>(std::move(frame)));
        while (m_chunks.size() > kSnowMaxStoredChunks || m_chunk_bytes > kSnowMaxStoredBytes) {
            // The farthest from the focus goes first; of equally far ones the last in key order.
            auto farthest = m_chunks.begin();
            // Starts below any real distance, so the first chunk is always taken as a candidate.
            std::int64_t distance = -1;
            for (auto it = m_chunks.begin(); it != m_chunks.end(); ++it) {
                const std::int64_t d = chebyshev(it->first, m_focus_x, m_focus_z);
                if (d >= distance) {
                    distance = d;
                    farthest = it;
                }
            }
            const SnowChunkKey evicted = farthest->first;
            remove_chunk(evicted);
        }
    }
    raise_revision();
    return {};
}

// Subtracts the same size that the insert added, which holds because stored frames are const. The
// key may refer into the entry itself, as it is last read by find, before the erase.
void SnowStream::remove_chunk(const SnowChunkKey& key) {
    const auto found = m_chunks.find(key);
    if (found == m_chunks.end())
        return;
    m_chunk_bytes = quarn_core::saturating_sub(m_chunk_bytes, snow_frame_bytes(*found->second));
    m_chunks.erase(found);
}

float SnowStream::depth_at(const quarn_voxel::GlobalCell& cell) const {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // Shift and mask both round towards minus infinity, so negative cells land in the right tile:
    // x = -1, z = 18 gives tile (-1, 1) and bit 2 * 16 + 15 = 47.
    const std::int64_t tx = cell.x >> 4;
    const std::int64_t tz = cell.z >> 4;
    // Checked before the casts, because a narrowed coordinate could wrap round and hit the chunk
    // of a distant tile.
    if (cell.y < kMin || cell.y > kMax || tx < kMin || tx > kMax || tz < kMin || tz > kMax)
        return 0.0f;
    const auto found = m_chunks.find(SnowChunkKey{static_cast<std::int32_t>(tx), static_cast<std::int32_t>(tz),
                                                  static_cast<std::int32_t>(cell.y)});
    if (found == m_chunks.end())
        return 0.0f;
    const unsigned bit = static_cast<unsigned>((cell.z & 15) * 16 + (cell.x & 15));
    // The first surface whose mask has the bit decides. Depth is a fraction of 65536, so 32768
    // reads as 0.5.
    for (const quarn_protocol::SnowSurface& surface : found->second->surfaces)
        if (quarn_protocol::snow_mask_has(surface.face_mask, bit))
            return static_cast<float>(surface.depth) * 0x1p-16f;
    return 0.0f;
}

// Hands out shared pointers, not frame copies; a frame stays alive for its holder after the store
// has evicted it.
std::vector<SharedSnowFrame> SnowStream::chunks() const {
    std::vector<SharedSnowFrame> out;
    out.reserve(m_chunks.size());
    for (const auto& [key, frame] : m_chunks)
        out.push_back(frame);
    return out;
}

void SnowStream::observe_epoch(std::uint64_t epoch) {
    if (epoch > m_environment_epoch) {
        m_environment_epoch = epoch;
        drop_all();
        raise_revision();
        return;
    }
    for (auto it = m_chunks.begin(); it != m_chunks.end();) {
        // Taken before the removal, which invalidates the current iterator.
        const auto next = std::next(it);
        if (it->second->epoch < m_environment_epoch) {
            remove_chunk(it->first);
            raise_revision();
        }
        it = next;
    }
}

void SnowStream::start_new_world() {
    // Moving one epoch on makes apply_frame refuse late frames of the old world as stale.
    m_environment_epoch = quarn_core::saturating_add<std::uint64_t>(m_environment_epoch, 1);
    drop_all();
    raise_revision();
}

// Evicts nothing by itself; the new focus counts from the next eviction in apply_frame.
void SnowStream::set_focus_from_position(double x, double z) {
    m_focus_x = focus_tile(x);
    m_focus_z = focus_tile(z);
}

} // namespace quarn_replica
