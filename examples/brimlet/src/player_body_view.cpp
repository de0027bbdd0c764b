/*
 * Turns the sampled players of a frame into cubes of one shared, animated body model. Loading
 * parses the asset, collects its tints and fills a table from slot pairs to tint entries, which
 * sample_body then reads for each tinted cell. sample_body picks a clip from speed and water,
 * advances the player's stored phase and yaw, poses the model and places its cells in the world.
 * The per-player states live on between calls and are guarded by m_mutex; posing and placing work
 * outside the lock on copies of phase and yaw.
 */
#include <brimlet/player_body_view.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include <brimlet/animal_view.hpp>
#include <quarn_asset/asset.hpp>
#include <quarn_asset/clip_pose.hpp>

#include "pack_view/item_assets.hpp"

namespace brimlet::player_view {

namespace {

using animal_visual::AnimalVisual;
using animal_visual::AnimalVisualError;
using quarn_render::CubeInstance;

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kPi = std::numbers::pi_v<float>;

// Without a matching entry the span is empty, so create() meets the problem as a failed load in
// from_bytes.
std::span<const std::uint8_t> embedded_player() {
    for (const auto& asset : pack_view::embedded_body_assets())
        if (asset.name == "Player")
            return asset.bytes;
    return {};
}

// Signed: the result is negative when `to` lies before `from`.
double seconds(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

} // namespace

std::expected<std::shared_ptr<PlayerBodyView>, AnimalVisualError> PlayerBodyView::create() {
    return from_bytes(embedded_player());
}

std::expected<std::shared_ptr<PlayerBodyView>, AnimalVisualError>
PlayerBodyView::from_bytes(std::span<const std::uint8_t> bytes) {
    auto asset = quarn_asset::Asset::parse(bytes);
    if (!asset)
        return std::unexpected(AnimalVisualError{asset.error()});
    const auto names = animal_view::palette_material_names();
    std::vector<MaterialColour> tints;
    // Has to run before the asset is moved into the visual below.
    if (auto collected = animal_view::collect_tints(*asset, names, tints); !collected)
        return std::unexpected(AnimalVisualError{AnimalVisualError::PlayerTints{collected.error()}});
    auto visual = AnimalVisual::from_asset(std::move(*asset), names, animal_visual::kCellBudget);
    if (!visual)
        return std::unexpected(std::move(visual.error()));
    std::shared_ptr<PlayerBodyView> view(new PlayerBodyView(std::move(*visual)));
    view->m_tints = std::move(tints);
    // Every cell of one run shares its slots, so the tint entry is looked up once per slot pair.
    const auto& a = view->m_visual.asset();
    // One more than the number of tints, because slot 0 stands for untinted and has a column too.
    view->m_tint_slots = a.tints_srgb.size() + 1;
    // A flat table with one row per material slot, where -1 means no tint entry. With two tints a
    // row has three columns, so material slot 2 with tint slot 1 is at 2 * 3 + 1 = 7.
    view->m_tint_of.assign((a.material_keys.size() + 1) * view->m_tint_slots, -1);
    for (const auto& part : view->m_visual.parts())
        for (const auto& cell : part.cells)
            if (cell.tinted != 0)
                if (const auto at = animal_view::tint_position(view->m_tints, cell.material, cell.tint))
                    view->m_tint_of[cell.material_slot * view->m_tint_slots + cell.tint_slot] =
                        static_cast<std::int32_t>(*at);
    return view;
}

// Returns a copy made under the lock, so the caller's value does not change when sample_body runs
// again.
std::optional<BodyAnimState> PlayerBodyView::state_of(std::uint64_t player_id) const {
    const std::lock_guard lock(m_mutex);
    const auto found = m_states.find(player_id);
    if (found == m_states.end())
        return std::nullopt;
    return found->second;
}

std::string PlayerBodyView::debug() const {
    const std::lock_guard lock(m_mutex);
    return fmt::format("PlayerBodyView {{ visual: {} ({} parts, {} cells, {} clips), tints: {}, states: {} }}",
                       m_visual.asset().name, m_visual.parts().size(), m_visual.cell_count(),
                       m_visual.asset().clips.size(), m_tints.size(), m_states.size());
}

// Tinted cells get the material tint_base plus their index in m_tints, so the caller must have
// placed those colours in that order from tint_base on. A body that cannot be posed is left out
// and the others are still drawn.
std::vector<CubeInstance> PlayerBodyView::sample_body(std::span<const quarn_client::PlayerBodySample> bodies,
                                                      std::uint32_t tint_base, Instant now) {
    std::vector<CubeInstance> out;
    out.reserve(bodies.size() * m_visual.cell_count());
    // One list of placed cells serves every body of the call.
    std::vector<animal_visual::PosedCell> cells;
    for (const auto& body : bodies) {
        // Horizontal speed only, so falling or jumping on the spot does not count as walking.
        const float speed = std::hypot(body.velocity[0], body.velocity[2]);
        const bool moving = speed > kWalkAboveMps;
        // Water comes first: a player moving at running speed in water still swims.
        const std::string_view clip_name = body.in_water != 0 ? "swim"
                                           : speed > kRunAboveMps ? "run"
                                           : moving              ? "walk"
                                                                 : "idle";
        // One tick is the fallback for a missing clip and the least for an empty one, which keeps
        // the divisions by b below defined.
        std::uint64_t ticks = 1;
        for (const auto& clip : m_visual.asset().clips)
            if (clip.name == clip_name)
                ticks = std::max<std::uint64_t>(clip.duration_ticks, 1);
        const double b = static_cast<double>(ticks);

        double phase = 0.0;
        float yaw = 0.0f;
        {
            const std::lock_guard lock(m_mutex);
            // Drops players not sampled for the whole lifetime. This comes before the lookup, so a
            // player who returns after that long starts afresh instead of resuming an old pose.
            std::erase_if(m_states, [&](const auto& entry) {
                return static_cast<float>(seconds(entry.second.last, now)) >= kStateLifetimeS;
            });
            std::optional<float> target;
            // Yaw 0 faces +x and a positive yaw turns towards -z: moving along +x gives 0, along
            // -z a quarter turn.
            if (moving)
                target = std::atan2(-body.velocity[2], body.velocity[0]);
            else if (body.facing_valid != 0)
                target = std::atan2(std::cos(body.facing_yaw), std::sin(body.facing_yaw));
            // A new player starts at its target yaw instead of swinging round from 0. After that
            // the yaw follows movement only, and a standing body keeps the one it has.
            auto [entry, fresh] = m_states.try_emplace(body.player_id, BodyAnimState{now, 0.0, target.value_or(0.0f)});
            BodyAnimState& state = entry->second;
            // The cap keeps a long pause between samples from turning or advancing the body in one
            // big leap. A new state has a step of zero.
            const double dt = std::min(seconds(state.last, now), kLargestStepS);
            if (moving && target) {
                // The shortest way round.
                float d = std::fmod(*target - state.yaw, kTwoPi);
                // A yaw of -3 and a target of 3 differ by 6, which becomes about -0.28: a small
                // turn back across the half-turn mark.
                if (d < 0.0f)
                    d += kTwoPi;
                if (d > kPi)
                    d -= kTwoPi;
                // Exponential approach: the share of the turn taken depends on elapsed time, so
                // two short steps towards a fixed target end where one long step would.
                state.yaw += (1.0f - std::exp(-kYawSmoothingPerS * static_cast<float>(dt))) * d;
            }
            double rate = kClipTicksPerSecond / b; // loops per second
            // Running and walking advance with the distance covered, so the stride fits the ground
            // speed; swimming goes from half to full clip speed.
            if (clip_name == "run")
                rate = speed / kMetresPerRunLoop;
            else if (clip_name == "walk")
                rate = speed / kMetresPerWalkLoop;
            else if (clip_name == "swim")
                rate = (0.5 + 0.5 * std::min(speed / kFullRateSwimMps, 1.0f)) * kClipTicksPerSecond / b;
            // The phase is a fraction of a loop, not a tick count, so a change from walk to run
            // carries on at the same point of the stride even if the clips differ in length. A
            // clock that steps back makes it negative, which is mended below.
            state.phase = std::fmod(dt * rate + state.phase, 1.0);
            if (state.phase < 0.0)
                state.phase += 1.0;
            state.last = now;
            phase = state.phase;
            yaw = state.yaw;
        }

        const auto pose = quarn_asset::sample_clip_pose(m_visual.asset(), clip_name, phase * b);
        if (!pose)
            continue;
        if (!m_visual.posed_cells_into(*pose, cells))
            continue;
        // A turn about +y as a quaternion in x, y, z, w order, hence the half angles.
        const std::array<float, 4> q{0.0f, std::sin(yaw / 2.0f), 0.0f, std::cos(yaw / 2.0f)};
        const float lift = body.in_water != 0 ? kSwimmingOriginAboveFeetM : kOriginAboveFeetM;
        const std::array<float, 3> origin{static_cast<float>(body.position[0]),
                                          static_cast<float>(body.position[1] + static_cast<double>(lift)),
                                          static_cast<float>(body.position[2])};
        const auto m = animal_visual::rotation_matrix(q);
        for (const auto& cell : cells) {
            const auto& c = cell.centre;
            // Turns the cell's centre about the body's origin; the matrix is stored row by row.
            const std::array<float, 3> r{m[0] * c[0] + m[1] * c[1] + m[2] * c[2], m[3] * c[0] + m[4] * c[1] + m[5] * c[2],
                                         m[6] * c[0] + m[7] * c[1] + m[8] * c[2]};
            std::uint32_t material = cell.material;
            if (cell.tinted != 0)
                if (const auto at = m_tint_of[cell.material_slot * m_tint_slots + cell.tint_slot]; at >= 0)
                    material = tint_base + static_cast<std::uint32_t>(at);
            // The body's turn is the left factor, so it applies after the cell's own rotation
            // within the pose.
            out.push_back(CubeInstance{{origin[0] + r[0], origin[1] + r[1], origin[2] + r[2]},
                                       material,
                                       cell.size,
                                       0,
                                       animal_visual::multiply(q, cell.rotation)});
        }
    }
    return out;
}

} // namespace brimlet::player_view
