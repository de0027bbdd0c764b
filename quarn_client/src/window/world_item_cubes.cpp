/*
 * Turns the items lying in the world into cube instances, and the burning ones into point lights.
 * world_item_cubes_into writes an item's model cubes followed by its flame cubes, and can record
 * where each group of flames sits in the output. flame_lights_into takes that same cube list with
 * the recorded runs and makes at most one light per run, so the list must not be reordered in
 * between.
 */
#include <quarn_client/window/world_item_cubes.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_client/window/light_candidates.hpp>

namespace quarn_client::window {
namespace {

// q applied to v for a rotation about +y: q = (0, s, 0, c) with s = sin(yaw / 2), c = cos(yaw / 2).
std::array<float, 3> turn_about_y(const std::array<float, 4>& q, const std::array<float, 3>& v) {
    // The double-angle formulas recover the full yaw from the half-angle quaternion. At 90 degrees
    // s = c = 0.7071, so the cosine is 0 and the sine 1, and (1, 0, 0) turns to (0, 0, -1).
    const float s = q[1], c = q[3];
    const float cos_yaw = c * c - s * s;
    const float sin_yaw = 2.0f * s * c;
    return {cos_yaw * v[0] + sin_yaw * v[2], v[1], -sin_yaw * v[0] + cos_yaw * v[2]};
}

bool flames_due(const quarn_protocol::WorldItem& item, const std::optional<std::array<double, 3>>& listener) {
    // Written as a negated comparison so that a NaN fuel counts as burnt out too.
    if (!item.fuel || !(*item.fuel > 0.0f))
        return false;
    // Without a listener there is no distance to judge by, so every fuelled item shows its flames.
    if (!listener)
        return true;
    const double dx = item.position[0] - (*listener)[0];
    const double dy = item.position[1] - (*listener)[1];
    const double dz = item.position[2] - (*listener)[2];
    return dx * dx + dy * dy + dz * dz <= kFlameRangeSquared;
}

} // namespace

void world_item_cubes_into(const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items,
                           const PackView& view, std::uint32_t base_material, float seconds,
                           const std::optional<std::array<double, 3>>& listener,
                           std::vector<quarn_render::CubeInstance>& out, std::vector<FlameRun>* runs) {
    out.clear();
    if (runs)
        runs->clear();
    // Kept between calls to reuse its storage; it has to be cleared for each item or one item's
    // flames would show up on the next.
    thread_local std::vector<ModelPart> flames;
    for (const auto& [id, item] : items) {
        const float half = item.facing / 2.0f;
        const std::array<float, 4> q{0.0f, std::sin(half), 0.0f, std::cos(half)};
        const std::array<float, 3> origin{static_cast<float>(item.position[0]), static_cast<float>(item.position[1]),
                                          static_cast<float>(item.position[2])};
        flames.clear();
        // Reading the fuel is valid here because flames_due returns false for an item without any.
        if (flames_due(item, listener))
            view.world_item_instances(item.item, *item.fuel, seconds, item.id, flames);
        const auto place = [&](const ModelPart& part) {
            const auto turned = turn_about_y(q, part.offset);
            quarn_render::CubeInstance cube;
            cube.offset = {origin[0] + turned[0], origin[1] + turned[1], origin[2] + turned[2]};
            // A palette part's material counts from base_material: base 100 and palette_material 3
            // give 103. Other parts carry a finished index.
            cube.material = part.palette != 0 ? base_material + part.palette_material : part.fixed_material;
            cube.size = part.size;
            cube.rotation = q;
            out.push_back(cube);
        };
        for (const ModelPart& part : view.item_model(item.item))
            place(part);
        // Taken after the model's cubes and before the flames, so the run covers the flame cubes
        // alone.
        const auto first = static_cast<std::uint32_t>(out.size());
        for (const ModelPart& part : flames)
            place(part);
        if (runs && !flames.empty())
            runs->push_back(FlameRun{first, static_cast<std::uint32_t>(flames.size())});
    }
}

void flame_lights_into(std::span<const quarn_render::CubeInstance> cubes, std::span<const FlameRun> flames,
                       std::span<const quarn_render::Material> materials, std::vector<quarn_render::PointLight>& out) {
    out.clear();
    for (const FlameRun& run : flames) {
        // Comparing count with what remains after first avoids a sum that could wrap round; a run
        // that does not fit the list is skipped whole.
        if (run.first > cubes.size() || run.count > cubes.size() - run.first)
            continue;
        std::array<double, 3> centre{}, colour{};
        double weight = 0;
        for (const auto& cube : cubes.subspan(run.first, run.count)) {
            if (cube.material >= materials.size() || !(materials[cube.material].emissive > 0.0f))
                continue;
            // Position and colour are averages weighted by volume: cubes of volume 1 at x = 0 and
            // 3 at x = 4 put the light at x = 3.
            const double v = static_cast<double>(cube.size[0]) * cube.size[1] * cube.size[2];
            if (!(v > 0.0))
                continue;
            const auto& rgb = materials[cube.material].albedo;
            for (std::size_t i = 0; i < 3; ++i) {
                centre[i] += v * cube.offset[i];
                colour[i] += v * rgb[i];
            }
            weight += v;
        }
        // A run without any glowing cube of positive volume gives no light, which also keeps the
        // divisions below from dividing by zero.
        if (!(weight > 0.0))
            continue;
        // Scales the strongest channel to kCubeLightChannel and keeps the hue: an average of (0.8,
        // 0.4, 0.2) becomes (1, 0.5, 0.25) times it. The floor of 0.001 prevents a division by
        // zero for black materials.
        const double brightest = std::max({colour[0] / weight, colour[1] / weight, colour[2] / weight, 0.001});
        quarn_render::PointLight light;
        for (std::size_t i = 0; i < 3; ++i) {
            light.position[i] = static_cast<float>(centre[i] / weight);
            light.color[i] = static_cast<float>(colour[i] / weight / brightest * kCubeLightChannel);
        }
        light.range = kCubeLightRange;
        out.push_back(light);
    }
}

std::vector<quarn_render::CubeInstance> world_item_cubes(
    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items, const PackView& view,
    std::uint32_t base_material, float seconds, const std::optional<std::array<double, 3>>& listener) {
    std::vector<quarn_render::CubeInstance> out;
    world_item_cubes_into(items, view, base_material, seconds, listener, out);
    return out;
}

} // namespace quarn_client::window
