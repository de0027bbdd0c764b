/*
 * Turns voxel volumes into a byte stream cut into parts, and sends that stream to one peer. There
 * are two forms: legacy_transfer compresses one encoded world, while streamed_transfer writes a
 * manifest frame followed by segment frames. Both give a WorldTransfer, from which transfer_begin
 * makes the opening record. send_transfer then sends that record, the parts on a bulk stream and
 * an end record with the hash, in this order.
 */
#include <quarn_server/world_transfers.hpp>

#include <algorithm>

#include <quarn_core/blake3.hpp>
#include <quarn_core/zstd.hpp>
#include <quarn_server/baseline_frames.hpp>

namespace quarn_server {

namespace {

namespace qp = quarn_protocol;

// The last part takes what is left: 10 bytes with part_bytes 4 give parts of 4, 4 and 2. Empty
// input gives no parts.
std::vector<std::vector<std::uint8_t>> cut_parts(std::span<const std::uint8_t> bytes, std::uint32_t part_bytes) {
    std::vector<std::vector<std::uint8_t>> parts;
    // At least 1, since a step of 0 would keep the loop below at the same offset forever.
    const std::size_t step = std::max<std::uint32_t>(part_bytes, 1);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t n = std::min(step, bytes.size() - at);
        parts.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return parts;
}

// Both corners belong to the region, so min 0 and max 3 cover four bricks along an axis.
bool inside(const qp::BaselineRegion& region, const quarn_voxel::BrickCoord& c) {
    return region.min.x <= c.x && c.x <= region.max.x && region.min.y <= c.y && c.y <= region.max.y &&
           region.min.z <= c.z && c.z <= region.max.z;
}

} // namespace

WorldTransfer legacy_transfer(const qp::BaselineWorld& world, TransferShape shape) {
    const std::vector<std::uint8_t> encoded = world.encode();
    const std::vector<std::uint8_t> compressed = quarn_core::zstd_compress(encoded);
    WorldTransfer out;
    out.parts = cut_parts(compressed, shape.part_bytes);
    out.total_bytes = compressed.size();
    // The hash covers the encoding before compression, while total_bytes counts the compressed
    // bytes that are cut into parts.
    out.chain_hash = quarn_core::blake3(encoded);
    out.bricks = world.brick_count();
    out.volumes = static_cast<std::uint32_t>(world.volumes.size());
    return out;
}

qp::BaselineBrick baseline_brick(quarn_voxel::BrickCoord coord, const quarn_voxel::Brick& brick) {
    qp::BaselineBrick record;
    record.coord = coord;
    record.revision = brick.revision().value;
    record.modified_air = brick.modified_air();
    // A brick of one material is stored as that material alone, and only a mixed one carries its
    // full cell list.
    if (const auto material = brick.uniform_material())
        record.payload.value = qp::BrickPayload::Uniform{*material};
    else
        record.payload.value = qp::BrickPayload::Dense{qp::DenseCellList(brick.to_dense())};
    return record;
}

qp::BaselineVolume baseline_volume(const quarn_voxel::Volume& volume, std::uint64_t owner) {
    qp::BaselineVolume out;
    out.volume_id = volume.id().value;
    out.cell_size_code = volume.cell_size_code();
    out.owner = qp::VolumeOwner::of_entity(owner);
    if (volume.bounds())
        out.bounds = qp::BrickBounds{volume.bounds()->min, volume.bounds()->max};
    // Coordinates whose slot holds no brick are left out, so each record in the result has a
    // resident brick behind it.
    for (const quarn_voxel::BrickCoord& coord : volume.brick_coords())
        if (const quarn_voxel::BrickSlot* slot = volume.find_slot(coord); slot && slot->brick())
            out.bricks.push_back(baseline_brick(coord, *slot->brick()));
    return out;
}

WorldTransfer streamed_transfer(std::span<const TransferVolume> volumes, std::optional<qp::BaselineRegion> region,
                                TransferShape shape) {
    // Every brick of every volume in id order, digests outside the region.
    struct Entry {
        std::uint64_t volume;
        qp::VolumeHeader header;
        std::vector<qp::BaselineBrick> bricks;
    };
    std::vector<Entry> entries;
    for (const TransferVolume& source : volumes) {
        const quarn_voxel::Volume& volume = *source.volume;
        const std::uint64_t owner = source.owner;
        const std::uint64_t id = volume.id().value;
        qp::BaselineVolume whole = baseline_volume(volume, owner);
        // The header is copied out of the volume here because its bricks are moved away in the
        // loop that follows.
        Entry entry{id, {whole.cell_size_code, whole.owner, whole.bounds}, {}};
        for (qp::BaselineBrick& brick : whole.bricks) {
            // Only the volume that the region names, and only when its owner is 0, is reduced to
            // digests outside the region. Other volumes keep their full bricks wherever they lie.
            if (region && owner == 0 && region->volume_id == id && !inside(*region, brick.coord)) {
                // The slot and its brick exist, because baseline_volume took this coordinate from
                // the same volume and skipped the empty ones.
                const quarn_voxel::Brick* resident = volume.find_slot(brick.coord)->brick();
                qp::BrickPayload::Digest digest;
                digest.hash = resident->content_hash();
                digest.solid_cells = resident->solid_cells();
                brick.payload.value = digest;
            }
            entry.bricks.push_back(std::move(brick));
        }
        entries.push_back(std::move(entry));
    }

    std::vector<qp::BaselineSegment> segments;
    std::uint64_t bricks = 0;
    std::uint64_t declared = 0;
    std::uint64_t largest_cost = 0;
    const std::size_t per_segment = std::max<std::uint32_t>(shape.segment_bricks, 1);
    qp::BaselineSegment current;
    std::size_t in_current = 0;
    std::uint64_t current_cost = 0;
    // The index is the segment's place in the list, so it must be read before the push. current is
    // reset afterwards because a moved-from segment can't be relied on to be empty.
    const auto close_segment = [&] {
        current.segment_index = static_cast<std::uint32_t>(segments.size());
        largest_cost = std::max(largest_cost, current_cost);
        segments.push_back(std::move(current));
        current = {};
        in_current = 0;
        current_cost = 0;
    };
    // Segments are filled across volume borders. With 2 bricks per segment, a volume A of 3 bricks
    // and a volume B of 1 give the segments A0 A1 and A2 B0, the second with two ranges.
    for (Entry& entry : entries) {
        std::uint32_t ordinal = 0;
        for (std::size_t i = 0; i < entry.bricks.size(); ++i) {
            // Checked before a brick is added, so a full segment closes only when another brick
            // follows. The last one, full or not, is closed after the loops.
            if (in_current == per_segment)
                close_segment();
            if (current.ranges.empty() || current.ranges.back().volume_id != entry.volume) {
                qp::VolumeRange range;
                range.volume_id = entry.volume;
                range.first_ordinal = ordinal;
                // Only the range that starts a volume carries its header. A range that continues
                // it in the next segment has just the id and the ordinal it resumes at, 2 for A in
                // the example above.
                if (ordinal == 0)
                    range.header = entry.header;
                current.ranges.push_back(std::move(range));
            }
            // Read before the brick is moved into the range on the next line.
            const std::uint64_t cost = entry.bricks[i].payload.decoded_cost();
            current.ranges.back().bricks.push_back(std::move(entry.bricks[i]));
            current.ranges.back().closes_volume = i + 1 == entry.bricks.size();
            current_cost += cost;
            declared += cost;
            ++bricks;
            ++in_current;
            ++ordinal;
        }
    }
    if (!current.ranges.empty())
        close_segment();

    qp::BaselineManifest manifest;
    manifest.segment_schema = region ? 3 : 2;
    manifest.segment_count = static_cast<std::uint32_t>(segments.size());
    manifest.volume_count = static_cast<std::uint32_t>(entries.size());
    manifest.brick_count = bricks;
    manifest.declared_bytes = declared;
    // The budget is the cost of the costliest segment, but never below kMinSegmentBudget. It can
    // be known only after every segment has been closed.
    manifest.segment_budget = static_cast<std::uint32_t>(std::max<std::uint64_t>(largest_cost, qp::kMinSegmentBudget));

    std::vector<std::uint8_t> stream;
    const std::vector<std::uint8_t> manifest_body = body_of(manifest);
    append_baseline_frame(stream, 0, manifest_body);
    std::vector<quarn_core::Hash32> hashes;
    // Each segment's hash goes into a new entry at the end of hashes, which keeps them in the
    // order of the frames. The chain hash below is made from the manifest body and this list.
    for (const qp::BaselineSegment& segment : segments)
        append_baseline_frame(stream, 1, segment_body(segment, &hashes.emplace_back()));

    WorldTransfer out;
    out.parts = cut_parts(stream, shape.part_bytes);
    out.total_bytes = stream.size();
    out.chain_hash = qp::baseline_chain_hash(manifest_body, hashes);
    out.bricks = bricks;
    out.volumes = manifest.volume_count;
    return out;
}

qp::BaselineBegin transfer_begin(const WorldTransfer& transfer, std::uint64_t transfer_id, std::uint64_t tick,
                                 std::uint64_t end_stamp, std::uint32_t world_version,
                                 std::vector<qp::BaselineRegion> regions) {
    qp::BaselineBegin begin;
    begin.transfer_id = transfer_id;
    begin.tick = tick;
    begin.end_stamp = end_stamp;
    begin.world_version = world_version;
    begin.total_bytes = transfer.total_bytes;
    begin.part_count = static_cast<std::uint32_t>(transfer.parts.size());
    begin.regions = std::move(regions);
    return begin;
}

std::vector<std::uint8_t> baseline_part_frame(std::uint64_t transfer_id, std::uint32_t index,
                                              std::vector<std::uint8_t> payload) {
    qp::BaselinePart part;
    part.transfer_id = transfer_id;
    part.part_index = index;
    // Hashed before the payload is moved into the part, or the hash would be taken over a vector
    // already emptied.
    part.payload_hash = quarn_core::blake3(payload);
    part.payload = std::move(payload);
    // value() throws if encoding fails, so the part size chosen for the transfer must leave the
    // frame within this limit.
    return qp::encode_record(part, qp::kBaselinePartFrameLimit).value();
}

// Stops at the first step that fails and returns its error, so no end record follows a begin or a
// bulk stream that could not be queued.
std::expected<void, SendError> send_transfer(ServerPeer& peer, const WorldTransfer& transfer,
                                             const qp::BaselineBegin& begin) {
    if (auto sent = peer.send_record(qp::ControlRecord{begin}); !sent)
        return sent;
    std::vector<std::vector<std::uint8_t>> frames;
    frames.reserve(transfer.parts.size());
    for (std::size_t i = 0; i < transfer.parts.size(); ++i)
        frames.push_back(baseline_part_frame(begin.transfer_id, static_cast<std::uint32_t>(i), transfer.parts[i]));
    if (auto opened = peer.open_bulk(std::move(frames)); !opened)
        return std::unexpected(opened.error());
    qp::BaselineEnd end;
    // The id and the end stamp are copied from begin, so that the opening and closing records of a
    // transfer agree.
    end.transfer_id = begin.transfer_id;
    end.baseline_hash = transfer.chain_hash;
    end.end_stamp = begin.end_stamp;
    return peer.send_record(qp::ControlRecord{end});
}

} // namespace quarn_server
