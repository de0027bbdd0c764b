// The capped control record of a transaction, the cell runs of a split and the bricks of a
// split baseline.

#include <quarn_sim/world/replication.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_sim {

using quarn_protocol::MAX_CELL_RUN_LEN;
using quarn_protocol::TopologyOp;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

// Anything that is neither Invalid nor Encode is read as TooLarge. A new alternative needs its own
// branch above, or std::get will throw here.
std::string RecordEncodeError::message() const {
    if (const auto* invalid = std::get_if<Invalid>(&value))
        return "record does not validate: " + invalid->error.message();
    if (const auto* encode = std::get_if<Encode>(&value))
        return "record body could not be encoded: " + encode->text;
    const auto& large = std::get<TooLarge>(value);
    return quarn_protocol::LimitError::encoded_bytes(large.what, large.size, large.cap).message();
}

// Passes the cap and the label to the encoder and translates its frame error into this module's
// own error. Validation errors keep their detail, body errors are turned into text, and size
// errors carry the actual size, the limit and the label for message() to use.
std::expected<std::vector<std::uint8_t>, RecordEncodeError> encode_record_capped(
    const quarn_protocol::TopologyTransaction& transaction, std::uint64_t cap, std::string_view what) {
    auto encoded = quarn_protocol::encode_record(transaction, cap, what);
    if (encoded)
        return std::move(*encoded);
    auto& error = encoded.error().value;
    if (auto* invalid = std::get_if<quarn_protocol::FrameError::Invalid>(&error))
        return std::unexpected(RecordEncodeError{RecordEncodeError::Invalid{invalid->error}});
    if (auto* body = std::get_if<quarn_protocol::FrameError::Body>(&error))
        return std::unexpected(
            RecordEncodeError{RecordEncodeError::Encode{std::string(quarn_protocol::to_string(body->error))}});
    const auto* limit = std::get_if<quarn_protocol::LimitError>(&error);
    QUARN_EXPECT(limit != nullptr, "record encoding fails only by validation, body or size");
    return std::unexpected(RecordEncodeError{RecordEncodeError::TooLarge{limit->actual, limit->limit, limit->what}});
}

// Answers whether the transaction can go out as one control record. An invalid transaction, or one
// whose size cannot be counted, does not fit. The header's bytes come off the cap first, and a
// body that fills the remainder exactly still fits.
bool fits_control_record(const quarn_protocol::TopologyTransaction& transaction) {
    if (!quarn_protocol::validate_record(transaction))
        return false;
    // The size is counted, not encoded: it refuses every value the encoder would, so the bytes
    // themselves would add nothing to the answer.
    const auto size = quarn_protocol::encoded_body_size(transaction);
    return size && *size <= quarn_protocol::kControlRecordCap - quarn_protocol::kRecordHeaderBytes;
}

namespace {

TopologyOp cell_run(quarn_core::VolumeId volume, GlobalCell start, std::uint32_t len, MaterialId material) {
    return TopologyOp{quarn_protocol::TopologyOpCellRun{volume, start, len, material}};
}

/// Reads the cells of one row brick by brick: one slot lookup per brick crossed.
class RowReader {
public:
    // The reader refers to the volume and caches a pointer into one of its bricks, so the volume
    // must outlive it and must not be changed while it is in use.
    RowReader(const quarn_voxel::Volume& volume, std::int64_t y, std::int64_t z) : m_volume(volume), m_y(y), m_z(z) {}

    /// The material of solid cell x; a cell that is not solid is a broken invariant.
    MaterialId solid_material(std::int64_t x) {
        const GlobalCell cell{x, m_y, m_z};
        const quarn_voxel::SplitCell split = cell.split();
        // m_brick starts as null, so the first call looks up its brick before m_coord is ever
        // compared. A brick that was not found is looked up again on the next call.
        if (!m_brick || split.brick != m_coord) {
            m_coord = split.brick;
            m_brick = nullptr;
            // A volume without bounds accepts any coordinate. Outside the bounds the slot is not
            // looked up, and the cell then reads as air.
            const auto& bounds = m_volume.bounds();
            if (!bounds || bounds->contains(m_coord))
                if (const quarn_voxel::BrickSlot* slot = m_volume.find_slot(m_coord))
                    m_brick = slot->brick();
        }
        // A missing brick is treated as air so that it fails the same expectation as an empty
        // cell.
        const MaterialId material = m_brick ? m_brick->material(split.local) : quarn_voxel::kAir;
        // The volume's own sample names what is there instead (air, a missing or failed brick).
        QUARN_EXPECT(material != quarn_voxel::kAir, fmt::format("split member cell {} is not solid in the source: {}",
                                                                quarn_voxel::to_string(cell),
                                                                quarn_voxel::debug(m_volume.sample(cell))));
        return material;
    }

private:
    const quarn_voxel::Volume& m_volume;
    std::int64_t m_y;
    std::int64_t m_z;
    quarn_voxel::BrickCoord m_coord;
    const quarn_voxel::Brick* m_brick = nullptr;
};

} // namespace

std::vector<TopologyOp> split_geometry_ops(quarn_core::VolumeId child, std::span<const MemberRow> rows,
                                           const quarn_voxel::Volume& source) {
    std::vector<TopologyOp> ops;
    append_split_geometry_ops(child, rows, source, ops);
    return ops;
}

// Turns each row into runs of one material and adds them after whatever ops already holds. A row
// from x 0 to 4 with materials A A B B B gives a run of two A at 0 and a run of three B at 2. Rows
// whose first x is beyond their last are empty and add nothing. Runs never join across rows.
void append_split_geometry_ops(quarn_core::VolumeId child, std::span<const MemberRow> rows,
                               const quarn_voxel::Volume& source, std::vector<TopologyOp>& ops) {
    for (const MemberRow& row : rows) {
        if (row.first_x > row.last_x)
            continue;
        RowReader reader(source, row.y, row.z);
        std::int64_t start = row.first_x;
        MaterialId material = reader.solid_material(start);
        std::uint32_t len = 1;
        // Stepping x only while x < last_x keeps it from overflowing at the top of the range.
        for (std::int64_t x = row.first_x; x < row.last_x;) {
            ++x;
            const MaterialId next = reader.solid_material(x);
            // Closes the run before x when the material changes or the run is full. The length
            // restarts at 0 because the increment below counts cell x itself.
            if (next != material || len == MAX_CELL_RUN_LEN) {
                ops.push_back(cell_run(child, {start, row.y, row.z}, len, material));
                start = x;
                material = next;
                len = 0;
            }
            ++len;
        }
        ops.push_back(cell_run(child, {start, row.y, row.z}, len, material));
    }
}

// Writes air over the rows of every child in the source volume. The old materials do not matter,
// so the source is not read and runs are broken by length alone.
std::vector<TopologyOp> split_removal_ops(quarn_core::VolumeId source,
                                          std::span<const std::vector<MemberRow>> children) {
    std::vector<TopologyOp> ops;
    for (const std::vector<MemberRow>& rows : children)
        for (const MemberRow& row : rows) {
            if (row.first_x > row.last_x)
                continue;
            std::int64_t start = row.first_x;
            while (true) {
                // The cells after `start`, in u64 so the widest row cannot overflow.
                const std::uint64_t after = static_cast<std::uint64_t>(row.last_x) - static_cast<std::uint64_t>(start);
                // One less than the maximum is taken before adding the start cell back, so a run
                // never exceeds MAX_CELL_RUN_LEN. A row one cell longer than the maximum gives a
                // full run, then a run of a single cell.
                const std::uint64_t len = std::min<std::uint64_t>(after, MAX_CELL_RUN_LEN - 1) + 1;
                ops.push_back(
                    cell_run(source, {start, row.y, row.z}, static_cast<std::uint32_t>(len), quarn_voxel::kAir));
                // Fewer cells after start than the maximum means this run reached last_x. Leaving
                // here also keeps start from ever stepping past the end of the row.
                if (after < MAX_CELL_RUN_LEN)
                    break;
                start += MAX_CELL_RUN_LEN;
            }
        }
    return ops;
}

// Gives nothing both when the lookup fails and when there is no brick at the coordinate, so a
// caller cannot tell the two apart.
std::optional<BrickCells> brick_cells(const quarn_voxel::Volume& volume, quarn_voxel::BrickCoord coord) {
    const auto brick = volume.brick(coord);
    if (!brick || !*brick)
        return std::nullopt;
    const quarn_voxel::Brick& b = **brick;
    BrickCells out;
    out.coord = coord;
    out.revision = b.revision();
    out.modified_air = b.modified_air() ? 1 : 0;
    // When all cells are equal, the one at index 0 speaks for the whole brick and a single
    // material is stored in place of a full copy of the cells.
    if (b.is_all_equal())
        out.storage = BrickCells::Uniform{b.material_at_index(0)};
    else
        out.storage = BrickCells::Dense{b.to_dense()};
    return out;
}

// No coords means every brick of the volume, whereas an empty span means no bricks at all.
// Coordinates for which brick_cells gives nothing are skipped without an error, so the result can
// be shorter than the list asked for.
BaselineBrickList baseline_brick_list(const quarn_voxel::Volume& volume, std::uint64_t owner,
                                      std::optional<std::span<const quarn_voxel::BrickCoord>> coords) {
    std::vector<quarn_voxel::BrickCoord> listed;
    if (coords)
        listed.assign(coords->begin(), coords->end());
    else
        listed = volume.brick_coords();
    // Sorting makes the brick order independent of the order in which coordinates were given. It
    // must come before the unique step, which only drops equal neighbours; a coordinate listed
    // twice then yields one brick.
    std::sort(listed.begin(), listed.end(), quarn_voxel::CanonicalLess{});
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

    BaselineBrickList out;
    out.bounds = volume.bounds();
    out.volume = volume.id();
    out.owner = owner;
    out.fine = volume.cell_size_code() != 0;
    out.bricks.reserve(listed.size());
    for (const quarn_voxel::BrickCoord& coord : listed)
        if (auto cells = brick_cells(volume, coord))
            out.bricks.push_back(std::move(*cells));
    return out;
}

// As with the record error, whatever is not TooLarge is taken to be InvalidBlob, so another
// alternative would need a branch of its own.
std::string SplitReplicationError::message() const {
    if (const auto* large = std::get_if<TooLarge>(&value))
        return fmt::format("split geometry is too large to replicate: {} compressed baseline bytes for volume {}, cap "
                           "is {} (giant split needs the bulk-stream baseline path)",
                           large->compressed_bytes, large->volume, large->cap);
    const auto& invalid = std::get<InvalidBlob>(value);
    return fmt::format("split baseline op blob for volume {} is invalid: {}", invalid.volume, invalid.error);
}

} // namespace quarn_sim
