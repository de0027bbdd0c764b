/*
 * Removes recently edited cells from a volume ahead of the server's own cut, and lists small cubes
 * for cells whose material glows. carve_recent_edits changes the volume and returns the bricks
 * whose look may have changed; terrain_glow_cubes takes such a set as carved and rebuilds those
 * bricks instead of using its cache. Carving has to come first for the glow cubes to reflect it.
 */
#include <quarn_client/window/bridge/terrain_carve.hpp>

#include <algorithm>

#include <quarn_voxel/edit_plan.hpp>

namespace quarn_client::window {

namespace {

// Returns false on overflow, with out possibly half written, so the caller has to skip that cell.
bool offset_cell(const quarn_voxel::GlobalCell& c, std::int64_t dx, std::int64_t dy, std::int64_t dz,
                 quarn_voxel::GlobalCell& out) {
    return !__builtin_add_overflow(c.x, dx, &out.x) && !__builtin_add_overflow(c.y, dy, &out.y) &&
           !__builtin_add_overflow(c.z, dz, &out.z);
}

void brick_glow_cubes(const quarn_voxel::Brick& brick, const BrickCoord& b, std::span<const std::uint8_t> emissive,
                      std::vector<quarn_render::CubeInstance>& out) {
    std::size_t found = 0;
    // Index order x + 32y + 1024z is the z, y, x scan.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells && found < kMaxGlowCubesPerBrick; ++i) {
        const quarn_voxel::MaterialId m = brick.material_at_index(i);
        if (m >= emissive.size() || emissive[m] == 0)
            continue;
        const auto local = quarn_voxel::BrickLocalCell::from_index(i);
        quarn_render::CubeInstance cube;
        // Adding 0.5 gives the cell's centre: brick 1 with local x 3 becomes (32 + 3 + 0.5) * 0.25
        // = 8.875.
        cube.offset = {static_cast<float>((32.0 * static_cast<double>(b.x) + local.x + 0.5) * 0.25),
                       static_cast<float>((32.0 * static_cast<double>(b.y) + local.y + 0.5) * 0.25),
                       static_cast<float>((32.0 * static_cast<double>(b.z) + local.z + 0.5) * 0.25)};
        cube.size = {0.25f, 0.25f, 0.25f};
        cube.material = m;
        out.push_back(cube);
        ++found;
    }
}

} // namespace

BrickSet carve_recent_edits(Volume& volume, std::vector<RecentEdit>& edits, InteractiveClock::time_point now) {
    // Pruning comes before carving because the carve below turns the centre to air itself, after
    // which the note would look settled.
    std::erase_if(edits, [&](const RecentEdit& e) {
        if (!recent_edit_in_force(e.time, now))
            return true;
        // Once the server's cut has reached the copy its centre is air; an unloaded or
        // out-of-bounds centre keeps the note.
        const auto sample = volume.sample(e.cell);
        return sample && sample->is_empty();
    });
    BrickSet carved;
    for (const RecentEdit& e : edits) {
        const std::int64_t r = std::clamp<std::int64_t>(e.radius, 0, kMaxCarveRadius);
        quarn_voxel::EditPlan plan(volume.id());
        for (std::int64_t dz = -r; dz <= r; ++dz)
            for (std::int64_t dy = -r; dy <= r; ++dy)
                for (std::int64_t dx = -r; dx <= r; ++dx) {
                    // Keeps the cut to a ball: with r = 2 the offset (1, 1, 1) gives 3 and is cut,
                    // while (2, 1, 0) gives 5 and stays.
                    if (dx * dx + dy * dy + dz * dz > r * r)
                        continue;
                    quarn_voxel::GlobalCell cell;
                    if (!offset_cell(e.cell, dx, dy, dz, cell))
                        continue;
                    const auto sample = volume.sample(cell);
                    if (sample && sample->is_solid())
                        plan.push(cell, quarn_voxel::kAir);
                }
        if (plan.writes.empty())
            continue;
        const auto outcome = volume.apply_edit_plan(plan);
        if (!outcome)
            continue;
        // The 26 bricks around an edited one are added too, since removing a cell at a border can
        // expose cells next door.
        for (const quarn_voxel::BrickEdit& entry : outcome->entries)
            for (std::int64_t oz = -1; oz <= 1; ++oz)
                for (std::int64_t oy = -1; oy <= 1; ++oy)
                    for (std::int64_t ox = -1; ox <= 1; ++ox)
                        carved.insert({entry.coord.x + ox, entry.coord.y + oy, entry.coord.z + oz});
    }
    return carved;
}

std::vector<quarn_render::CubeInstance> terrain_glow_cubes(GlowCubeCache& cache, const Volume& volume,
                                                           const std::array<double, 3>& viewer,
                                                           std::span<const std::uint8_t> emissive,
                                                           const BrickSet& carved) {
    std::vector<quarn_render::CubeInstance> out;
    if (std::none_of(emissive.begin(), emissive.end(), [](std::uint8_t f) { return f != 0; }))
        return out;
    const std::vector<BrickCoord> bricks = bricks_within_view(volume, viewer);
    const BrickSet in_view(bricks.begin(), bricks.end());
    std::erase_if(cache, [&](const auto& entry) { return !in_view.contains(entry.first); });
    for (const BrickCoord& b : bricks) {
        const auto brick = volume.brick(b);
        if (!brick || !brick->has_value())
            continue;
        const quarn_voxel::Brick& data = **brick;
        // Uniform bricks give no glow cubes, whatever their material.
        if (data.storage_kind() == quarn_voxel::BrickStorageKind::Uniform) {
            cache.erase(b);
            continue;
        }
        if (carved.contains(b)) {
            brick_glow_cubes(data, b, emissive, out);
            cache.erase(b);
            continue;
        }
        // The brick's own revision is enough here, as glow cubes do not depend on neighbours. The
        // emissive table is not part of the match, so it has to stay the same for as long as the
        // cache is kept.
        const std::uint64_t revision = data.revision().value;
        const auto it = cache.find(b);
        if (it != cache.end() && it->second.revision == revision) {
            out.insert(out.end(), it->second.cubes.begin(), it->second.cubes.end());
            continue;
        }
        GlowCubeEntry entry{revision, {}};
        brick_glow_cubes(data, b, emissive, entry.cubes);
        out.insert(out.end(), entry.cubes.begin(), entry.cubes.end());
        cache.insert_or_assign(b, std::move(entry));
    }
    return out;
}

} // namespace quarn_client::window
