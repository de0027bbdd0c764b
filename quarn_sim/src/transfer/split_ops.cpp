/*
 * Turns cell edits and volume splits into topology operations. Cell writes are reduced to runs
 * along x in which the last write to a cell wins. For a split, the child volumes and an optional
 * patch of the source are encoded first, because their sizes decide the route. If they are all
 * small enough, the bytes travel inside the operations. Otherwise the operations carry a shared
 * transfer id, and the volumes are returned beside them as one baseline world.
 */
#include <quarn_sim/transfer/split_ops.hpp>

// g++ 12 reports a false maybe-uninitialized inside vector growth of variants holding vectors
// (seen with the ThreadSanitizer flags).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <tuple>

#include <quarn_core/expect.hpp>

namespace quarn_sim {
namespace {

using quarn_protocol::TopologyOp;

constexpr std::uint32_t kLongestRun = 1048576;

// Holds a volume in both forms: the inline route moves the bytes into an operation, while the bulk
// route moves the volume into the baseline world.
struct BlobEntry {
    quarn_protocol::BaselineVolume volume;
    std::vector<std::uint8_t> blob;
};

BlobEntry blob_entry(const quarn_voxel::Volume& volume, std::uint64_t owner,
                     std::optional<std::span<const quarn_voxel::BrickCoord>> bricks) {
    BlobEntry entry{to_baseline_volume(baseline_brick_list(volume, owner, bricks)), {}};
    entry.blob = entry.volume.encode_blob();
    return entry;
}

} // namespace

// Hands out reserved ids in order. An id is removed from the queue before it is checked, so a zero
// or repeated id is used up even though the call fails.
std::expected<std::uint64_t, CommitError> TickTransferIds::take() {
    if (reserved.empty())
        return std::unexpected(CommitError{CommitError::BulkSplitNeedsTransferId{}});
    const std::uint64_t id = reserved.front();
    reserved.pop_front();
    if (id == 0 || !taken.insert(id).second)
        return std::unexpected(CommitError{CommitError::InvalidTickTransferIds{}});
    return id;
}

// Sorts positions rather than the writes themselves, which leaves the input untouched. Writing
// stone at x 0 and 1 and then air at x 0 gives two runs of length 1: air at 0 and stone at 1.
std::vector<TopologyOp> replace_cell_runs(quarn_core::VolumeId target, std::span<const quarn_voxel::CellWrite> writes) {
    // Sorted by (z, y, x) and then by position, so the last of equal cells is the later write.
    std::vector<std::uint32_t> order(writes.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto key = [&](std::uint32_t i) {
        const quarn_voxel::GlobalCell& c = writes[i].cell;
        return std::tuple{c.z, c.y, c.x};
    };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto ka = key(a);
        const auto kb = key(b);
        return ka < kb || (ka == kb && a < b);
    });
    std::vector<TopologyOp> ops;
    for (std::size_t n = 0; n < order.size(); ++n) {
        // Equal cells are neighbours after the sort, so skipping every one that has an equal
        // successor leaves the latest write.
        if (n + 1 < order.size() && key(order[n]) == key(order[n + 1]))
            continue;
        const quarn_voxel::CellWrite& write = writes[order[n]];
        const auto& [x, y, z] = write.cell;
        if (!ops.empty()) {
            auto& run = std::get<TopologyOp::CellRun>(ops.back().value);
            // A run grows just for the next x in the same row with the same material. A gap, a new
            // row, another material or a full run starts a new operation.
            if (run.start.z == z && run.start.y == y && run.start.x + run.len == x && run.len < kLongestRun &&
                run.material == write.material) {
                ++run.len;
                continue;
            }
        }
        ops.push_back(TopologyOp{TopologyOp::CellRun{target, {x, y, z}, 1, write.material}});
    }
    return ops;
}

// Takes the list by value so that dense cell arrays can be moved out rather than copied. Bricks
// keep their order, and bounds stay unset when the list has none.
quarn_protocol::BaselineVolume to_baseline_volume(BaselineBrickList list) {
    quarn_protocol::BaselineVolume volume;
    volume.volume_id = list.volume.value;
    volume.cell_size_code = list.fine ? 1 : 0;
    volume.owner = quarn_protocol::VolumeOwner{list.owner};
    if (list.bounds)
        volume.bounds = quarn_protocol::BrickBounds{list.bounds->min, list.bounds->max};
    volume.bricks.reserve(list.bricks.size());
    for (BrickCells& cells : list.bricks) {
        quarn_protocol::BaselineBrick brick;
        brick.coord = cells.coord;
        brick.revision = cells.revision.value;
        brick.modified_air = cells.modified_air != 0;
        if (const auto* uniform = std::get_if<BrickCells::Uniform>(&cells.storage))
            brick.payload.value = quarn_protocol::BrickPayload::Uniform{uniform->material};
        else
            brick.payload.value = quarn_protocol::BrickPayload::Dense{
                quarn_protocol::DenseCellList(std::move(std::get<BrickCells::Dense>(cells.storage).cells))};
        volume.bricks.push_back(std::move(brick));
    }
    return volume;
}

// Appends to the operations passed in, so those come first in the result. On failure an error is
// returned and the operations are dropped with it.
std::expected<SplitGeometry, CommitError> build_split_geometry_ops(const SplitGeometryInput& input,
                                                                   std::vector<TopologyOp> ops,
                                                                   TickTransferIds& transfers) {
    // Ids and children are paired by index, and surplus entries on either side are ignored.
    const std::size_t n = std::min(input.ids.size(), input.children.size());
    std::vector<BlobEntry> children;
    children.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        children.push_back(blob_entry(input.children[i], input.ids[i].entity.value(), std::nullopt));
    std::optional<BlobEntry> patch;
    if (input.source_patch) {
        QUARN_EXPECT(input.source != nullptr, "source-patch blob");
        patch = blob_entry(*input.source, input.source_owner, input.touched);
    }

    // The choice covers the whole split: one blob over the limit, or force_bulk, sends every child
    // and the patch by the bulk route.
    const auto fits = [](const BlobEntry& e) { return e.blob.size() <= kInlineBlobLimit; };
    const bool inline_path =
        !input.force_bulk && std::all_of(children.begin(), children.end(), fits) && (!patch || fits(*patch));
    if (inline_path) {
        QUARN_EXPECT(children.size() == n, "one blob per child");
        for (std::size_t i = 0; i < n; ++i)
            ops.push_back(TopologyOp{TopologyOp::SplitBaseline{input.target, input.ids[i].volume,
                                                               input.ids[i].entity.value(),
                                                               std::move(children[i].blob)}});
        if (input.source_patch) {
            QUARN_EXPECT(patch.has_value(), "source-patch blob");
            ops.push_back(TopologyOp{TopologyOp::SourcePatch{input.target, std::move(patch->blob)}});
        }
        return SplitGeometry{std::move(ops), std::nullopt, std::nullopt};
    }

    // The inline route has returned by now, so it uses up no reserved id. All bulk operations of
    // this split share the one taken here.
    const auto transfer = transfers.take();
    if (!transfer)
        return std::unexpected(transfer.error());
    for (std::size_t i = 0; i < n; ++i)
        ops.push_back(TopologyOp{TopologyOp::BulkSplitBaseline{input.target, input.ids[i].volume,
                                                               input.ids[i].entity.value(), *transfer}});
    if (patch)
        ops.push_back(TopologyOp{TopologyOp::BulkSourcePatch{input.target, *transfer}});

    quarn_protocol::BaselineWorld world;
    world.schema = kBulkBaselineSchema;
    world.tick = input.tick;
    world.volumes.reserve(children.size() + 1);
    for (BlobEntry& entry : children)
        world.volumes.push_back(std::move(entry.volume));
    if (patch)
        world.volumes.push_back(std::move(patch->volume));
    // The volumes are ordered by id while the operations keep the order of the input. Because the
    // sort is stable, children stay ahead of the source patch if ids are equal.
    std::stable_sort(world.volumes.begin(), world.volumes.end(),
                     [](const auto& a, const auto& b) { return a.volume_id < b.volume_id; });
    // The limit applies to the encoded world as a whole, so many children that fit singly can
    // still fail together. The transfer id is already spent at this point.
    const std::uint64_t size = world.encode().size();
    if (size > kBulkBaselineLimit)
        return std::unexpected(CommitError{CommitError::Unencodable{
            SplitGeometryError{SplitGeometryError::TooLarge{size, input.target.value, kBulkBaselineLimit}}}});
    return SplitGeometry{std::move(ops), std::move(world), *transfer};
}

} // namespace quarn_sim
