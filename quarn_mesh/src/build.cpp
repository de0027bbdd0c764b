#include <quarn_mesh/build.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

#include "mask_grid.hpp"

namespace quarn_mesh {

namespace {

using detail::GridMesher;
using detail::MaskGrid;
using quarn_jobs::AccessToken;
using quarn_jobs::TokenSet;
using quarn_voxel::BrickState;

std::string u128_text(quarn_core::u128 v) {
    if (v == 0)
        return "0";
    std::string digits;
    while (v != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

// Quads a thread keeps room for between value-returning builds: a busy terrain brick's worth.
constexpr std::size_t kKeptQuads = 8192;

MaskGrid& thread_grid() {
    // One grid per thread: it is about 80 KiB and fresh pages cost more than meshing a brick.
    thread_local std::unique_ptr<MaskGrid> grid = std::make_unique<MaskGrid>();
    return *grid;
}

const quarn_voxel::Brick* loaded_brick(const Volume& volume, const BrickCoord& c) {
    if (volume.bounds() && !volume.bounds()->contains(c))
        return nullptr;
    const quarn_voxel::BrickSlot* slot = volume.find_slot(c);
    return slot ? slot->brick() : nullptr;
}

// Coarse border cells stand for the fine cells s c - s to s c + 31 + s of their bricks; at the
// lower end of the range those lie below the signed 64-bit cell range (the upper end is not
// meshable at all).
bool coarse_border_fits(const BrickCoord& c) {
    return c.x > -kBrickCoordLimit && c.y > -kBrickCoordLimit && c.z > -kBrickCoordLimit;
}

// Empty bricks and full bricks buried in full neighbours have no faces.
bool has_no_faces(const Volume& volume, const BrickCoord& c) {
    const quarn_voxel::Brick* brick = loaded_brick(volume, c);
    if (brick == nullptr)
        return false;
    const std::uint32_t solid = brick->solid_cells();
    if (solid == 0)
        return true;
    if (solid != quarn_voxel::kBrickCells)
        return false;
    const BrickCoord around[6] = {{c.x + 1, c.y, c.z}, {c.x - 1, c.y, c.z}, {c.x, c.y + 1, c.z},
                                  {c.x, c.y - 1, c.z}, {c.x, c.y, c.z + 1}, {c.x, c.y, c.z - 1}};
    for (const BrickCoord& n : around) {
        const quarn_voxel::Brick* next = loaded_brick(volume, n);
        if (next == nullptr || next->solid_cells() != quarn_voxel::kBrickCells)
            return false;
    }
    return true;
}

// Fills the counts beside the quads `out` already holds; the mesh and the read set are left to
// the caller.
void finish_counts(MeshBuild& out, FaceCounts counts, double scale, bool greedy) {
    out.quad_count = out.quads.size();
    out.vertex_count = out.quads.size() * 4;
    out.triangle_count = out.quads.size() * 2;
    out.surface_area_m2 = static_cast<double>(counts.exposed) * scale * scale;
    out.exposed_faces = counts.exposed;
    out.unavailable_faces = counts.unavailable;
    out.greedy = greedy;
}

// Fills everything but the quads, which `out` already holds.
void finish(MeshBuild& out, FaceCounts counts, double scale, TokenSet read_set, bool greedy) {
    quads_to_mesh_into(out.quads, scale, out.mesh);
    out.read_set = std::move(read_set);
    finish_counts(out, counts, scale, greedy);
}

MeshBuild assemble(std::vector<FaceQuad> quads, FaceCounts counts, double scale, TokenSet read_set, bool greedy) {
    MeshBuild build;
    build.quads = std::move(quads);
    finish(build, counts, scale, std::move(read_set), greedy);
    return build;
}

} // namespace

std::string MeshBuildError::message() const {
    if (const auto* e = std::get_if<BrickOutOfRange>(&value))
        return fmt::format("brick {} is outside the meshable range", quarn_voxel::to_string(e->coord));
    const auto& e = std::get<TooManyCells>(value);
    return fmt::format("volume mesh needs {} cells, more than the limit of {}", u128_text(e.cells), u128_text(e.limit));
}

double cell_size_m(const Volume& volume) { return volume.cell_size_code() == 0 ? 0.25 : 0.0625; }

TokenSet mesh_read_set(const Volume& volume, std::span<const BrickCoord> bricks, std::uint64_t tag0,
                       std::uint64_t tag1) {
    const quarn_core::VolumeId owner = volume.id();
    std::vector<AccessToken> tokens;
    tokens.reserve(bricks.size() * 27);
    for (const BrickCoord& c : bricks) {
        const auto revision = volume.brick_revision(c);
        if (revision && *revision)
            tokens.push_back(AccessToken{0, (*revision)->value, owner, c.x, c.y, c.z});
    }
    std::vector<BrickCoord> listed(bricks.begin(), bricks.end());
    std::sort(listed.begin(), listed.end());
    std::vector<BrickCoord> around;
    around.reserve(bricks.size() * 26);
    // No brick lies beyond the signed 64-bit range: offsets that would leave it are skipped.
    const auto fits = [](std::int64_t v, std::int64_t d) {
        return d == 0 || (d < 0 ? v > std::numeric_limits<std::int64_t>::min() : v < std::numeric_limits<std::int64_t>::max());
    };
    for (const BrickCoord& c : bricks)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dx = -1; dx <= 1; ++dx)
                    if ((dx != 0 || dy != 0 || dz != 0) && fits(c.x, dx) && fits(c.y, dy) && fits(c.z, dz))
                        around.push_back({c.x + dx, c.y + dy, c.z + dz});
    std::sort(around.begin(), around.end());  // (x, y, z) order
    around.erase(std::unique(around.begin(), around.end()), around.end());
    for (const BrickCoord& c : around) {
        if (std::binary_search(listed.begin(), listed.end(), c))
            continue;
        const auto state = volume.brick_state(c);
        if (!state)
            continue;  // outside the bounds
        switch (state->kind) {
        case BrickState::Kind::Absent: tokens.push_back(AccessToken{1, 0, owner, c.x, c.y, c.z}); break;
        case BrickState::Kind::Failed: tokens.push_back(AccessToken{2, 0, owner, c.x, c.y, c.z}); break;
        case BrickState::Kind::Resident:
            tokens.push_back(AccessToken{0, state->revision.value, owner, c.x, c.y, c.z});
            break;
        }
    }
    // Every key is distinct, so the set of the tokens in key order is the set of the tokens in
    // the order above.
    std::sort(tokens.begin(), tokens.end(), quarn_jobs::token_key_less);
    return TokenSet(TokenSet::Tag{tag0, tag1, 0, 0}, tokens);
}

namespace {

// Makes `set` mesh_read_set of one brick from the lookups the grid fill already made, in the
// room it has. Bricks beyond the cell range read as empty to the mesher but may still hold a
// slot, so those ask the volume.
void brick_read_set(TokenSet& set, const Volume& volume, const BrickCoord& c, const detail::Neighbourhood& around,
                    std::uint64_t tag0, std::uint64_t tag1) {
    const quarn_core::VolumeId owner = volume.id();
    std::array<AccessToken, 27> tokens;
    std::size_t count = 0;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const BrickCoord at{c.x + dx, c.y + dy, c.z + dz};
                const detail::BrickRead& read = around.at(dx, dy, dz);
                const bool centre = dx == 0 && dy == 0 && dz == 0;
                if (read.has_cells()) {
                    tokens[count++] = AccessToken{0, read.revision, owner, at.x, at.y, at.z};
                } else if (centre) {
                    continue;  // only a loaded brick of its own is read
                } else if (read.kind == detail::BrickRead::Kind::Unavailable) {
                    tokens[count++] = AccessToken{read.failed ? 2u : 1u, 0, owner, at.x, at.y, at.z};
                } else if (!brick_in_range(at)) {
                    const auto state = volume.brick_state(at);
                    if (!state)
                        continue;
                    switch (state->kind) {
                    case BrickState::Kind::Absent: tokens[count++] = AccessToken{1, 0, owner, at.x, at.y, at.z}; break;
                    case BrickState::Kind::Failed: tokens[count++] = AccessToken{2, 0, owner, at.x, at.y, at.z}; break;
                    case BrickState::Kind::Resident:
                        tokens[count++] = AccessToken{0, state->revision.value, owner, at.x, at.y, at.z};
                        break;
                    }
                }
                // Otherwise outside the bounds: nothing there to read.
            }
    // Made in (z, y, x) order, which is the key order: the set takes them in one copy.
    set.assign(TokenSet::Tag{tag0, tag1, 0, 0}, std::span(tokens).first(count));
}

} // namespace

namespace {

// build_brick_mesh_into but for the mesh itself; returns the scale the mesh is to be made with.
std::expected<double, MeshBuildError> build_brick_quads(MeshBuild& out, const Volume& volume, BrickCoord brick,
                                                        int stride, std::uint8_t clip_mask, std::uint64_t tag0,
                                                        std::uint64_t tag1) {
    QUARN_EXPECT(stride == 1 || stride == 2 || stride == 4 || stride == 8, "stride must be 1, 2, 4 or 8");
    if (!brick_meshable(brick))
        return std::unexpected(MeshBuildError::brick_out_of_range(brick));
    const double scale = cell_size_m(volume) * stride;
    out.quads.clear();
    FaceCounts counts;
    if (!has_no_faces(volume, brick)) {
        MaskGrid& grid = thread_grid();
        // A coarse brick's border cells stand for fine cells one brick further out, beyond the
        // signed 64-bit range for the bricks at its ends.
        if (stride != 1 && !coarse_border_fits(brick))
            return std::unexpected(MeshBuildError::brick_out_of_range(brick));
        const detail::Neighbourhood around(volume, brick);
        if (stride == 1)
            detail::fill_fine_grid(around, brick, grid);
        else
            detail::fill_coarse_grid(around, brick, stride, grid);
        if (clip_mask != 0)
            grid.apply_clip(clip_mask);
        GridMesher::for_this_thread().greedy(grid, out.quads, counts);
        brick_read_set(out.read_set, volume, brick, around, tag0, tag1);
        finish_counts(out, counts, scale, true);
        return scale;
    }
    if (coarse_border_fits(brick)) {
        // Most bricks of a terrain are faceless: their read set comes from one neighbourhood
        // lookup, into the set's own room, as a meshed brick's does.
        brick_read_set(out.read_set, volume, brick, detail::Neighbourhood(volume, brick), tag0, tag1);
    } else {
        out.read_set = mesh_read_set(volume, std::span(&brick, 1), tag0, tag1);
    }
    finish_counts(out, counts, scale, true);
    return scale;
}

} // namespace

std::expected<void, MeshBuildError> build_brick_mesh_into(MeshBuild& out, const Volume& volume, BrickCoord brick,
                                                          int stride, std::uint8_t clip_mask, std::uint64_t tag0,
                                                          std::uint64_t tag1) {
    const auto scale = build_brick_quads(out, volume, brick, stride, clip_mask, tag0, tag1);
    if (!scale)
        return std::unexpected(scale.error());
    quads_to_mesh_into(out.quads, *scale, out.mesh);
    return {};
}

std::expected<MeshBuild, MeshBuildError> build_brick_mesh(const Volume& volume, BrickCoord brick, int stride,
                                                          std::uint8_t clip_mask, std::uint64_t tag0,
                                                          std::uint64_t tag1) {
    // The quads grow in this thread's buffer and leave in one exact copy; the mesh is written
    // once, straight into the result. Growing fresh buffers each call instead made glibc hand the
    // freed blocks back to the kernel and fault them in again, which cost far more than meshing.
    thread_local MeshBuild scratch;
    const auto scale = build_brick_quads(scratch, volume, brick, stride, clip_mask, tag0, tag1);
    if (!scale)
        return std::unexpected(scale.error());
    MeshBuild build;
    // A brick's quads are bounded (a checkerboard has 98,304), but the worst case is not kept:
    // such a result takes the buffer itself, and the next build grows a new one.
    if (scratch.quads.size() > kKeptQuads)
        build.quads = std::move(scratch.quads);
    else
        build.quads.assign(scratch.quads.begin(), scratch.quads.end());
    build.read_set = std::move(scratch.read_set);
    build.quad_count = scratch.quad_count;
    build.vertex_count = scratch.vertex_count;
    build.triangle_count = scratch.triangle_count;
    build.surface_area_m2 = scratch.surface_area_m2;
    build.exposed_faces = scratch.exposed_faces;
    build.unavailable_faces = scratch.unavailable_faces;
    build.greedy = scratch.greedy;
    quads_to_mesh_into(build.quads, *scale, build.mesh);
    if (scratch.quads.capacity() > kKeptQuads)
        std::vector<FaceQuad>().swap(scratch.quads);
    return build;
}

std::expected<MeshBuild, MeshBuildError> build_volume_mesh(const Volume& volume, std::uint64_t tag0,
                                                           std::uint64_t tag1, quarn_core::u128 cell_limit,
                                                           bool greedy) {
    const double scale = cell_size_m(volume);
    const std::vector<BrickCoord> bricks = volume.brick_coords();
    const quarn_core::u128 cells = static_cast<quarn_core::u128>(bricks.size()) * quarn_voxel::kBrickCells;
    if (cells > cell_limit)
        return std::unexpected(MeshBuildError::too_many_cells(cells, cell_limit));
    for (const BrickCoord& c : bricks)
        if (!brick_meshable(c))
            return std::unexpected(MeshBuildError::brick_out_of_range(c));
    if (bricks.empty())
        return assemble({}, {}, scale, TokenSet(TokenSet::Tag{tag0, tag1, 0, 0}), greedy);

    MaskGrid& grid = thread_grid();
    GridMesher& mesher = GridMesher::for_this_thread();
    std::vector<detail::FaceRecord> records;
    FaceCounts counts;
    for (const BrickCoord& c : bricks) {
        const quarn_voxel::Brick* brick = loaded_brick(volume, c);
        if (brick != nullptr && brick->solid_cells() == 0)
            continue;  // no solid cell, no face
        detail::fill_fine_grid(volume, c, grid);
        mesher.faces(grid, records, counts);
    }
    std::vector<FaceQuad> quads = detail::merge_face_records(records, greedy, true);  // one box per brick: no overlap
    return assemble(std::move(quads), counts, scale, mesh_read_set(volume, bricks, tag0, tag1), greedy);
}

} // namespace quarn_mesh
