/*
 * Holds an editable voxel world and carries out cut requests on it. A request passes through
 * target choice, the brush, a search for terrain pieces cut loose from the ground, and the
 * operations that move those pieces into volumes of their own, and comes out as one transaction
 * that replicas can replay. The work is done on copies, and the members change only after the last
 * check, so a refused cut leaves the world and its counters as they were. The other methods read
 * the current state for hashes, full baselines and patches of single bricks. There is no locking
 * here, so callers must serialise access themselves.
 */
#include <quarn_worldserver/server_world.hpp>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include <quarn_protocol/codec.hpp>
#include <quarn_structure/structure_index.hpp>
#include <quarn_voxel/cell_replay.hpp>
#include <quarn_voxel/fixtures.hpp>
#include <quarn_voxel/query.hpp>

namespace quarn_worldserver {

namespace {

namespace qp = quarn_protocol;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;
using TopologyOp = qp::TopologyOp;
using Touched = std::map<VolumeId, std::set<BrickCoord>>;
using Result = std::expected<void, CutError>;

// Wraps one error case in the CutError variant, so that a return statement can name just the case.
template <typename Case>
std::unexpected<CutError> refuse(Case error) {
    return std::unexpected(CutError{std::move(error)});
}

// The replay's refusal as the cut's.
Result replayed(std::expected<void, quarn_voxel::CellReplayError> step) {
    if (!step)
        return refuse(CutError::Replay{std::move(step.error())});
    return {};
}

// A record well inside the control record cap, leaving room for the envelope.
constexpr std::size_t kTransactionByteBudget = 60'000;

// The observer keeps a reference, so the map must outlive the replay it is given to. Coordinates
// go into a set, so a brick edited by several operations is noted once.
quarn_voxel::CellReplay::Observer noting(Touched& touched) {
    return [&touched](const quarn_voxel::EditOutcome& outcome) {
        auto& set = touched[outcome.volume];
        for (const auto& entry : outcome.entries)
            set.insert(entry.coord);
    };
}

// The server's copy replays its own operations the way a replica does (one shared routine), so
// revisions and hashes agree. A child sent whole is installed as it was built for its blob.
Result apply_ops(std::span<const TopologyOp> ops, std::map<VolumeId, Volume>& volumes, std::uint8_t cell_size_code,
                 const std::map<VolumeId, Volume>& sent_whole, Touched& touched) {
    // Works on the volumes in place and does not roll back: after an error they may be partly
    // edited, which is why cut passes a copy.
    quarn_voxel::CellReplay replay(volumes, cell_size_code, noting(touched));
    for (const TopologyOp& op : ops) {
        Result step;
        if (const auto* run = std::get_if<TopologyOp::CellRun>(&op.value)) {
            step = replayed(replay.cell_run(run->volume, run->start, run->len, run->material));
        } else if (const auto* split = std::get_if<TopologyOp::SplitChild>(&op.value)) {
            // Must come before the cell runs that fill the child, because this step opens the
            // volume they write to.
            step = replayed(replay.begin_child(split->volume, split->entity));
        } else if (const auto* split = std::get_if<TopologyOp::SplitBaseline>(&op.value)) {
            // Flushed first so that the operations listed before this one are finished when the
            // child is installed.
            step = replayed(replay.flush());
            const auto child = sent_whole.find(split->volume);
            if (step && child == sent_whole.end())
                return refuse(CutError::SplitBaselineNotBuilt{split->volume});
            // A copy goes in directly, past the replay's observer, so the child's bricks are not
            // added to touched by this step.
            if (step)
                volumes.insert_or_assign(split->volume, child->second);
        } else if (const auto* brush = std::get_if<TopologyOp::Brush>(&op.value)) {
            step = replayed(replay.brush(
                brush->volume, {brush->centre[0], brush->centre[1], brush->centre[2], brush->radius}, brush->material));
        } else {
            // Reports the position of the operation in the variant, since cut itself emits only
            // the four kinds handled above.
            return refuse(CutError::OperationNotProduced{op.value.index()});
        }
        if (!step)
            return step;
    }
    // The last operations may still be pending when the list ends; their errors surface here.
    return replayed(replay.flush());
}

// Finds the lowest world row that holds a solid cell, or 0 when there is none. Bricks are 32 rows
// high, so a solid cell at local row 5 of brick row -1 lies at -32 + 5 = -27.
std::int64_t lowest_solid_row(const Volume& volume) {
    std::optional<std::int64_t> lowest;
    for (const auto& [chunk_coord, chunk] : volume.chunks())
        for (const auto& [coord, slot] : chunk->bricks) {
            const quarn_voxel::Brick* brick = slot.brick();
            // A brick that starts at or above the lowest row found cannot lower it. With 40 found,
            // brick row 2 starts at 64 and is skipped, while brick row 1 starts at 32 and is
            // scanned.
            if (!brick || brick->solid_cells() == 0 || (lowest && coord.y * 32 >= *lowest))
                continue;
            for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
                if (brick->material_at_index(i) != quarn_voxel::kAir) {
                    // The minimum is taken over every solid cell of the brick, so the result does
                    // not rely on the order in which indices run through the rows.
                    const std::int64_t y = coord.y * 32 + quarn_voxel::BrickLocalCell::from_index(i).y;
                    lowest = lowest ? std::min(*lowest, y) : y;
                }
        }
    return lowest.value_or(0);
}

// Checks the list lengths first and then the real encoded size. A transaction that cannot be
// encoded counts as one that does not fit.
bool fits_one_record(const qp::TopologyTransaction& transaction) {
    if (transaction.ops.size() > qp::kMaxTransactionListEntries ||
        transaction.before.size() > qp::kMaxTransactionListEntries)
        return false;
    auto bytes = qp::encode_control_record(qp::ControlRecord{transaction});
    return bytes && bytes->size() <= kTransactionByteBudget;
}

// Visitor with one overload for each error case. A case added to CutError needs an overload here,
// or std::visit does not compile.
struct CutErrorText {
    std::string operator()(const CutError::NotACut&) const { return "only cuts are supported"; }
    std::string operator()(const CutError::UnknownBody& e) const { return fmt::format("unknown body {}", e.entity); }
    std::string operator()(const CutError::AimMissesTerrain&) const { return "the aim meets no terrain"; }
    std::string operator()(const CutError::Replay& e) const { return e.error.message(); }
    std::string operator()(const CutError::SplitBaselineNotBuilt& e) const {
        return fmt::format("split baseline of volume {} was not built here", e.volume.value);
    }
    std::string operator()(const CutError::OperationNotProduced& e) const {
        return fmt::format("operation {} is not produced here", e.index);
    }
    std::string operator()(const CutError::Structure& e) const {
        return std::string(quarn_structure::to_string(e.stop));
    }
    std::string operator()(const CutError::SplitTooLarge& e) const {
        return fmt::format("split-off body {} needs {} compressed bytes; one transaction carries {}", e.body, e.bytes,
                           e.cap);
    }
    std::string operator()(const CutError::TransactionTooLarge& e) const {
        return fmt::format("the cut does not fit one transaction of {} bytes", e.budget);
    }
};

} // namespace

std::string CutError::message() const { return std::visit(CutErrorText{}, value); }

// The terrain is built under kTerrainVolume, the id that cut later looks up with at(). An unknown
// scene name gives nullopt.
std::optional<ServerWorld> ServerWorld::from_scene(std::string_view scene) {
    const auto* fixture = quarn_voxel::fixtures::find_fixture_scene(scene);
    if (!fixture)
        return std::nullopt;
    return ServerWorld(fixture->build(kTerrainVolume));
}

ServerWorld::ServerWorld(Volume terrain) {
    // Measured once on the uncut terrain. Later cuts use this same row as the ground, even if they
    // remove the cells that defined it.
    m_support_row = lowest_solid_row(terrain);
    m_owners.emplace(terrain.id(), 0);
    // Moved last, because the two lines above still read the terrain.
    m_volumes.emplace(terrain.id(), std::move(terrain));
}

// Gives 0 for the terrain and also for a volume that is not known, so 0 alone does not prove that
// the volume exists.
std::uint64_t ServerWorld::owner(VolumeId volume) const {
    const auto it = m_owners.find(volume);
    return it == m_owners.end() ? 0 : it->second;
}

// The last revision handed out is one below the next: a next revision of 6 gives 5. The check for
// 0 keeps the unsigned subtraction from wrapping around.
std::uint64_t ServerWorld::latest_revision(VolumeId volume) const {
    const auto it = m_volumes.find(volume);
    if (it == m_volumes.end() || it->second.next_revision() == 0)
        return 0;
    return it->second.next_revision() - 1;
}

// Either returns a transaction that has already been applied to this world or an error with
// nothing changed. The transaction lists the brush first, then for each loose piece its removal
// from the terrain and its creation as a child.
std::expected<qp::TopologyTransaction, CutError> ServerWorld::cut(const qp::ActionRequest& request,
                                                                  std::uint64_t tick) {
    if (request.kind != qp::ActionKind::Use)
        return refuse(CutError::NotACut{});
    VolumeId target = kTerrainVolume;
    // A body is addressed by its entity id and cut in its own volume. A target that is not a body
    // leaves the terrain selected.
    if (const auto* body = std::get_if<qp::ActionTarget::Body>(&request.target.value)) {
        const auto it = std::find_if(m_bodies.begin(), m_bodies.end(),
                                     [&](const ServerBody& b) { return b.id == body->entity; });
        if (it == m_bodies.end())
            return refuse(CutError::UnknownBody{body->entity});
        target = it->volume;
    }
    // Children get the terrain's cell size, so it is read once and passed to each replay.
    const std::uint8_t cell_size_code = m_volumes.at(kTerrainVolume).cell_size_code();
    std::array<std::int64_t, 3> centre = request.brush.centre;
    // The window leaves the centre at zero (no cell's centre lies there) and aims instead: the
    // server cuts the first solid terrain cell along the aim within 48 cells.
    if (centre == std::array<std::int64_t, 3>{0, 0, 0} && target == kTerrainVolume) {
        quarn_voxel::query::Ray ray;
        for (std::size_t i = 0; i < 3; ++i) {
            // The ray is in cells while the request is in metres; four cells make a metre, so 1.5
            // m becomes 6.0.
            ray.origin[i] = request.aim_origin_m[i] * 4.0;
            ray.direction[i] = static_cast<double>(request.aim_dir[i]);
        }
        const auto hit = quarn_voxel::query::raycast(m_volumes.at(kTerrainVolume), ray, 48.0,
                                                     quarn_voxel::query::ray_step_budget(48.0));
        const auto* solid = std::get_if<quarn_voxel::query::RayHit::Hit>(&hit.outcome);
        if (!solid)
            return refuse(CutError::AimMissesTerrain{});
        // Brush coordinates have 256 units to a cell, and 128 is the middle: cell 3 gives 896 and
        // cell -1 gives -128.
        centre = {solid->cell.x * 256 + 128, solid->cell.y * 256 + 128, solid->cell.z * 256 + 128};
    }

    // A copy of all volumes takes the edits. Until it is moved back at the end, m_volumes still
    // shows the state before the cut, which the list of earlier revisions needs.
    std::map<VolumeId, Volume> working = m_volumes;
    Touched touched;
    qp::TopologyTransaction transaction;
    // The id and the sequence number come from one counter, which advances only when the cut
    // succeeds.
    transaction.id = m_next_transaction;
    transaction.tick = tick;
    transaction.seq = m_next_transaction;
    transaction.ops.push_back(
        TopologyOp{TopologyOp::Brush{target, centre, request.brush.radius, quarn_voxel::kAir}});
    std::map<VolumeId, Volume> sent_whole;
    // The brush is applied before the search for loose pieces, which has to see the terrain with
    // the hole in it.
    if (auto applied = apply_ops(transaction.ops, working, cell_size_code, sent_whole, touched); !applied)
        return std::unexpected(applied.error());

    // Parts of the terrain that no longer reach the ground become bodies of their own.
    struct Piece {
        // The cells carry the materials found after the brush; the runs are the same cells as
        // stretches along x with both ends included.
        std::vector<std::pair<GlobalCell, MaterialId>> cells;
        std::vector<quarn_structure::SplitRun> runs;
        VolumeId volume;
        std::uint64_t body = 0;
    };
    std::vector<Piece> pieces;
    // Only a cut of the terrain can split off bodies. For a cut body the list of pieces stays
    // empty.
    if (target == kTerrainVolume) {
        const Volume& terrain = working.at(kTerrainVolume);
        auto index = quarn_structure::StructureIndex::build_uncached(terrain, m_support_row, false, {0, 0},
                                                                     quarn_structure::CancelFlag::create());
        if (!index)
            return refuse(CutError::Structure{index.error()});
        // Ids are drawn from local counters, so a refusal further down uses none up. With 5 as the
        // next volume, two pieces take 5 and 6, and the member moves to 7 at the end.
        std::uint64_t next_volume = m_next_volume;
        std::uint64_t next_body = m_next_body;
        for (const quarn_structure::SplitPiece& split : index->split_plan()) {
            Piece piece;
            piece.runs = split.runs;
            piece.volume = VolumeId{next_volume++};
            piece.body = next_body++;
            for (const auto& run : split.runs)
                for (std::int64_t x = run.x_first; x <= run.x_last; ++x) {
                    const GlobalCell cell{x, run.y, run.z};
                    // The materials must be read now: the runs built below turn these same cells
                    // to air in the working terrain.
                    const auto sample = terrain.sample(cell);
                    piece.cells.emplace_back(cell, sample && sample->is_solid() ? sample->material : quarn_voxel::kAir);
                }
            pieces.push_back(std::move(piece));
        }
    }

    // Builds the operations for the pieces in one of two forms. Both first clear the piece out of
    // the terrain; the child then follows either as cell runs or as one encoded baseline.
    const auto build_ops = [&](bool inline_children) -> std::expected<std::vector<TopologyOp>, CutError> {
        std::vector<TopologyOp> ops;
        for (const Piece& piece : pieces) {
            // Both ends belong to the run, hence the + 1: x from 4 to 6 is a length of 3.
            for (const auto& run : piece.runs)
                ops.push_back(TopologyOp{TopologyOp::CellRun{kTerrainVolume,
                                                              {run.x_first, run.y, run.z},
                                                              static_cast<std::uint32_t>(run.x_last - run.x_first + 1),
                                                              quarn_voxel::kAir}});
            // The child's cells as runs of one material along +x.
            std::vector<TopologyOp::CellRun> child_runs;
            // Joins neighbouring cells while material, y and z stay the same and x grows by one.
            // Cells at x 4, 5 and 6 with materials A, A and B give a run at 4 of length 2 and a
            // run at 6 of length 1.
            for (std::size_t i = 0; i < piece.cells.size();) {
                std::size_t j = i + 1;
                while (j < piece.cells.size() && piece.cells[j].second == piece.cells[i].second &&
                       piece.cells[j].first.y == piece.cells[i].first.y &&
                       piece.cells[j].first.z == piece.cells[i].first.z &&
                       piece.cells[j].first.x == piece.cells[j - 1].first.x + 1)
                    ++j;
                child_runs.push_back(TopologyOp::CellRun{piece.volume, piece.cells[i].first,
                                                         static_cast<std::uint32_t>(j - i), piece.cells[i].second});
                i = j;
            }
            if (!inline_children) {
                ops.push_back(TopologyOp{TopologyOp::SplitChild{kTerrainVolume, piece.volume, piece.body}});
                for (auto& run : child_runs)
                    ops.push_back(TopologyOp{std::move(run)});
                continue;
            }
            // The child as a replica would build it from its cell runs, sent whole.
            std::map<VolumeId, Volume> scratch;
            quarn_voxel::CellReplay replay(scratch, cell_size_code);
            auto built = replay.begin_child(piece.volume, piece.body);
            // The loop stops at the first failed run, and its error is reported below in place of
            // the flush.
            for (std::size_t i = 0; built && i < child_runs.size(); ++i)
                built = replay.cell_run(piece.volume, child_runs[i].start, child_runs[i].len, child_runs[i].material);
            if (built)
                built = replay.flush();
            if (!built)
                return refuse(CutError::Replay{std::move(built.error())});
            auto blob = baseline_volume(scratch.at(piece.volume), piece.body).encode_blob();
            // A child over the limit refuses the whole cut; there is no third form to fall back
            // on.
            if (blob.size() > qp::MAX_SPLIT_BASELINE_BLOB)
                return refuse(CutError::SplitTooLarge{piece.body, blob.size(), qp::MAX_SPLIT_BASELINE_BLOB});
            ops.push_back(TopologyOp{TopologyOp::SplitBaseline{kTerrainVolume, piece.volume, piece.body, std::move(blob)}});
            // Moved only after the blob has been encoded from it. The same volume is kept for
            // apply_ops, so this world ends up with the child that the blob describes.
            sent_whole.insert_or_assign(piece.volume, std::move(scratch.at(piece.volume)));
        }
        return ops;
    };

    auto rest = build_ops(false);
    if (!rest)
        return std::unexpected(rest.error());
    // The form with cell runs is tried on a copy. The lists of earlier revisions and result hashes
    // are still empty here, so the finished transaction is measured once more below.
    qp::TopologyTransaction candidate = transaction;
    candidate.ops.insert(candidate.ops.end(), rest->begin(), rest->end());
    if (!fits_one_record(candidate)) {
        // Every piece switches to the baseline form, not just the largest one.
        rest = build_ops(true);
        if (!rest)
            return std::unexpected(rest.error());
    }
    // Only the new operations are applied, as the brush is already in the working copy. They are
    // moved into the transaction afterwards, because this call still reads them.
    if (auto applied = apply_ops(*rest, working, cell_size_code, sent_whole, touched); !applied)
        return std::unexpected(applied.error());
    transaction.ops.insert(transaction.ops.end(), std::make_move_iterator(rest->begin()),
                           std::make_move_iterator(rest->end()));

    // The bricks of existing volumes as they stood before; children are new.
    for (const auto& [volume_id, coords] : touched) {
        const auto before = m_volumes.find(volume_id);
        if (before == m_volumes.end())
            continue;
        for (const BrickCoord& coord : coords) {
            // A brick that did not exist before the cut is listed with revision 0.
            std::uint64_t revision = 0;
            if (const quarn_voxel::BrickSlot* slot = before->second.find_slot(coord); slot && slot->brick())
                revision = slot->brick()->revision().value;
            transaction.before.push_back(qp::BrickRevision{volume_id, coord, quarn_voxel::Revision{revision}});
        }
    }

    // The hashes below cover the owner too, so the children need their entries before the digests
    // are taken.
    std::map<VolumeId, std::uint64_t> owners = m_owners;
    for (const Piece& piece : pieces)
        owners.emplace(piece.volume, piece.body);
    // The cut volume comes first and the children follow in the order of the pieces.
    std::vector<VolumeId> results{target};
    for (const Piece& piece : pieces)
        results.push_back(piece.volume);
    for (const VolumeId volume : results)
        transaction.result_hashes.push_back(
            qp::VolumeHash{volume, qp::topology_digest_unchecked(working.at(volume), owners.at(volume))});
    if (!fits_one_record(transaction))
        return refuse(CutError::TransactionTooLarge{kTransactionByteBudget});

    // Nothing from here on refuses the cut, so volumes, owners, bodies and counters change
    // together.
    m_volumes = std::move(working);
    m_owners = std::move(owners);
    for (const Piece& piece : pieces)
        m_bodies.push_back(ServerBody{piece.body, piece.volume});
    m_next_volume += pieces.size();
    m_next_body += pieces.size();
    ++m_next_transaction;
    return transaction;
}

// Digests each volume chunk by chunk with a fresh memo and hashes the list. The map keeps volumes
// in id order, so the order in which they were added does not matter.
qp::Digest32 ServerWorld::world_hash() const {
    std::vector<qp::TopologyVolumeEntry> entries;
    const quarn_voxel::RetainedDigests none;
    for (const auto& [id, volume] : m_volumes) {
        qp::ChunkDigestMemo memo;
        auto refreshed = qp::topology_digest_chunks(memo, volume, none);
        (void)refreshed; // nothing is retained here, so nothing can conflict
        qp::TopologyVolumeEntry entry{id, volume.cell_size_code(), owner(id), {}};
        for (const auto& [coord, chunk] : memo.entries())
            if (chunk.digest)
                entry.chunks.emplace_back(coord, *chunk.digest);
        entries.push_back(std::move(entry));
    }
    return qp::canonical_topology_hash(entries);
}

// Uses the same digest and owner as the result hashes of a transaction, so the two can be
// compared. An unknown volume gives a value-initialised digest.
qp::Digest32 ServerWorld::volume_hash(VolumeId volume) const {
    const auto it = m_volumes.find(volume);
    if (it == m_volumes.end())
        return {};
    return qp::topology_digest_unchecked(it->second, owner(volume));
}

qp::BaselineWorld ServerWorld::baseline(std::uint64_t tick) const {
    qp::BaselineWorld world;
    world.tick = tick;
    for (const auto& [id, volume] : m_volumes)
        world.volumes.push_back(baseline_volume(volume, owner(id)));
    return world;
}

// Gathers the wanted bricks by volume and copies their current contents. Unknown volumes and
// bricks that are not there are left out, and nullopt means that nothing was found to send.
std::optional<qp::BaselineWorld> ServerWorld::repair_patch(std::span<const qp::RepairRequest> requests,
                                                           std::uint64_t tick) const {
    // The sets merge duplicates: a brick asked for by itself and again through its whole volume is
    // sent once.
    std::map<VolumeId, std::set<BrickCoord>> wanted;
    for (const qp::RepairRequest& request : requests) {
        if (const auto* brick = std::get_if<qp::RepairTarget::Brick>(&request.target.value)) {
            wanted[brick->volume].insert(brick->brick);
        } else if (const auto* whole = std::get_if<qp::RepairTarget::Volume>(&request.target.value)) {
            if (const auto it = m_volumes.find(whole->volume); it != m_volumes.end())
                for (const BrickCoord& coord : it->second.brick_coords())
                    wanted[whole->volume].insert(coord);
        }
    }
    qp::BaselineWorld patch;
    patch.tick = tick;
    for (const auto& [id, coords] : wanted) {
        const auto it = m_volumes.find(id);
        if (it == m_volumes.end())
            continue;
        // The header is taken from an empty volume with the same id, so no bricks come along. Cell
        // size and bounds are then set from the real volume, and the bounds cover all of it rather
        // than just the patch.
        qp::BaselineVolume volume = baseline_volume(Volume(id), owner(id));
        volume.cell_size_code = it->second.cell_size_code();
        if (it->second.bounds())
            volume.bounds = qp::BrickBounds{it->second.bounds()->min, it->second.bounds()->max};
        for (const BrickCoord& coord : coords)
            if (const quarn_voxel::BrickSlot* slot = it->second.find_slot(coord); slot && slot->brick())
                volume.bricks.push_back(baseline_brick(coord, *slot->brick()));
        if (!volume.bricks.empty())
            patch.volumes.push_back(std::move(volume));
    }
    if (patch.volumes.empty())
        return std::nullopt;
    return patch;
}

} // namespace quarn_worldserver
