// The served world's game: what each action does to the terrain, the pack and the world's items,
// where players are placed, and the pack's and the admin's answers.

#include <brimlet_server/served_world.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_voxel/query.hpp>

#include <brimlet/pack_view/pack_view.hpp>

#include "served_detail.hpp"

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;
using quarn_voxel::GlobalCell;

// The scripted client's placing tools: stone, wood and dirt, each laid from the pack's block.
constexpr std::uint16_t kScriptedPlaceStone = 1;
constexpr std::uint16_t kScriptedPlaceWood = 2;
constexpr std::uint16_t kScriptedPlaceDirt = 3;
// The shovel and the axe dig a sphere of one cell's radius around the aimed cell.
constexpr std::int64_t kToolDigRadius = 256;
// A player's capsule across, in cells (0.6 m), and its height with room to spare (2 m).
constexpr std::int64_t kFootprintHalfCells = 1;
constexpr std::int64_t kHeadroomCells = 8;
// A rise beside the feet the character steps onto (0.5 m).
constexpr std::int64_t kStepCells = 2;
// An aim origin or a brush centre this far (cells) outside the arena is refused before any
// arithmetic on it, so no coordinate near the i64 range reaches the voxel core.
constexpr std::int64_t kArenaSlackCells = 256;

// The item's name as a reason names it: lower case, "item N" for ids the catalogue does not name.
std::string item_label(std::uint16_t item) {
    const auto name = brimlet::pack_view::item_name(item);
    if (!name)
        return fmt::format("item {}", item);
    std::string out(*name);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<qp::ActionStatus> ServedWorld::refuse(const qp::ActionRequest& request, std::string reason) const {
    return rejected_status(request.request_id, std::move(reason));
}

std::optional<qp::ActionStatus> ServedWorld::action(std::uint64_t player, const qp::ActionRequest& request) {
    const auto found = m_players.find(player);
    if (found == m_players.end())
        return refuse(request, "rejected: not in the world");
    Player& p = found->second;
    const std::uint64_t second = m_world->tick_count() / 60;
    if (p.budget_second != second) {
        p.budget_second = second;
        p.budget_used = 0;
    }
    if (++p.budget_used > kActionsPerSecond)
        return refuse(request, fmt::format("rejected: more than {} actions in a second", kActionsPerSecond));
    if (p.pending >= kPendingActionsPerPlayer)
        return refuse(request, fmt::format("throttled: {} actions of this player are still waiting", p.pending));
    if (auto valid = request.validate(); !valid)
        return refuse(request, "rejected: " + valid.error().message());
    const auto body = m_world->players().find(player);
    if (body == m_world->players().end())
        return refuse(request, "rejected: not in the world");

    // What the request does: dig, lay one block from the pack, or light a torch from the pack.
    enum class Verb : std::uint8_t { Dig, Fill, Torch };
    Verb verb = Verb::Dig;
    std::int64_t radius = request.brush.radius;
    std::optional<std::uint16_t> item;
    quarn_voxel::MaterialId material = 0;
    const auto lay = [&](std::uint16_t block) -> std::optional<std::string> {
        item = block;
        if (block == items::kFirePit) {
            verb = Verb::Torch;
        } else if (const auto laid = placed_material(block)) {
            verb = Verb::Fill;
            material = *laid;
        } else {
            return fmt::format("rejected: {} cannot be placed", item_label(block));
        }
        radius = 0;
        if (p.pack.count(block) == 0)
            return fmt::format("rejected: the pack holds no {}", item_label(block));
        return std::nullopt;
    };
    std::optional<std::string> refusal;
    switch (request.kind) {
    case qp::ActionKind::Use:
        if (const auto needs = item_for_tool(request.tool)) {
            if (p.pack.count(*needs) == 0)
                return refuse(request, fmt::format("rejected: the pack holds no {}", item_label(*needs)));
            radius = kToolDigRadius;
        } else if (request.tool == qp::kToolTorch) {
            return refuse(request, "rejected: a torch does not dig");
        } else if (request.tool != qp::kToolAdminHammer && request.tool != qp::kToolHand) {
            return refuse(request, fmt::format("rejected: tool {} does not dig", request.tool));
        }
        break;
    case qp::ActionKind::UseItem: refusal = lay(request.tool); break;
    case qp::ActionKind::Place:
        switch (request.tool) {
        case qp::kToolTorch: refusal = lay(items::kFirePit); break;
        case kScriptedPlaceStone: refusal = lay(items::kStoneBlock); break;
        case kScriptedPlaceWood: refusal = lay(items::kPlank); break;
        case kScriptedPlaceDirt: refusal = "rejected: the pack holds no dirt"; break;
        default: refusal = fmt::format("rejected: tool {} places nothing", request.tool); break;
        }
        break;
    case qp::ActionKind::Interact: return pick_up(p, request, body->second.motor.position);
    }
    if (refusal)
        return refuse(request, std::move(*refusal));
    if (radius < 0 || radius > kMaxActionRadiusCells * 256)
        return refuse(request, fmt::format("rejected: radius {} is outside 0..={} cells", radius / 256.0,
                                           kMaxActionRadiusCells));

    std::uint64_t target_body = 0;
    if (const auto* target = std::get_if<qp::ActionTarget::Body>(&request.target.value)) {
        const auto entity = quarn_core::EntityId::create(target->entity);
        if (!entity || !m_world->body(*entity))
            return refuse(request, fmt::format("rejected: unknown body {}", target->entity));
        if (verb == Verb::Torch)
            return refuse(request, "rejected: a torch stands on the ground");
        target_body = target->entity;
    }

    const std::array<double, 3> eye{body->second.motor.position[0], body->second.motor.position[1] + kEyeHeightM,
                                    body->second.motor.position[2]};
    const auto distance = [&](const std::array<double, 3>& at) {
        return std::hypot(at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]);
    };
    const quarn_sim::CellBounds bounds = m_world->terrain().cell_bounds;
    const auto near_arena = [&](std::int64_t v, std::int64_t lo, std::int64_t hi) {
        return v >= lo - kArenaSlackCells && v <= hi + kArenaSlackCells;
    };
    std::array<std::int64_t, 3> centre = request.brush.centre;
    if (centre == std::array<std::int64_t, 3>{0, 0, 0}) {
        // The aimed form: the server finds the cell the player looks at.
        const auto& o = request.aim_origin_m;
        const double lo = -static_cast<double>(kArenaSlackCells) * 0.25;
        const auto in = [&](double v, std::int64_t hi) { return v >= lo && v <= (static_cast<double>(hi + kArenaSlackCells)) * 0.25; };
        if (!in(o[0], bounds.max.x) || !in(o[1], bounds.max.y) || !in(o[2], bounds.max.z))
            return refuse(request, "rejected: the aim starts outside the arena");
        if (distance(o) > kReachM)
            return refuse(request, "rejected: out of reach");
        quarn_voxel::query::Ray ray;
        for (int i = 0; i < 3; ++i) {
            ray.origin[static_cast<std::size_t>(i)] = o[static_cast<std::size_t>(i)] * 4.0;
            ray.direction[static_cast<std::size_t>(i)] = request.aim_dir[static_cast<std::size_t>(i)];
        }
        const auto& volume = target_body == 0 ? m_world->terrain().volume
                                              : m_world->body(*quarn_core::EntityId::create(target_body))->volume;
        const double cast = kReachM * 4.0 * 2.0;
        const auto hit = quarn_voxel::query::raycast(volume, ray, cast, quarn_voxel::query::ray_step_budget(cast));
        std::optional<GlobalCell> cell;
        if (const auto* h = std::get_if<quarn_voxel::query::RayHit::Hit>(&hit.outcome))
            cell = verb == Verb::Dig ? h->cell : h->adjacent;
        else if (const auto* s = std::get_if<quarn_voxel::query::RayHit::StartsInside>(&hit.outcome); s && verb == Verb::Dig)
            cell = s->cell;
        if (!cell)
            return refuse(request, "rejected: the aim meets no terrain within reach");
        centre = {cell->x * 256 + 128, cell->y * 256 + 128, cell->z * 256 + 128};
    } else if (target_body == 0) {
        const GlobalCell c{centre[0] >> 8, centre[1] >> 8, centre[2] >> 8};
        if (!near_arena(c.x, bounds.min.x, bounds.max.x) || !near_arena(c.y, bounds.min.y, bounds.max.y) ||
            !near_arena(c.z, bounds.min.z, bounds.max.z))
            return refuse(request, "rejected: the target is outside the arena");
    }
    if (target_body == 0) {
        // The target is measured from the player's own eye, wherever the request says it aimed from.
        const std::array<double, 3> at{static_cast<double>(centre[0]) / 1024.0, static_cast<double>(centre[1]) / 1024.0,
                                       static_cast<double>(centre[2]) / 1024.0};
        if (distance(at) > kReachM)
            return refuse(request, "rejected: out of reach");
        // No dig reaches the floor's rows, so nobody can open the world's bottom for the others.
        if (verb == Verb::Dig && centre[1] - radius < kFloorRows * 256)
            return refuse(request, "rejected: the arena's floor cannot be dug");
    } else if (distance(m_world->body(*quarn_core::EntityId::create(target_body))->position) > kReachM + 8.0) {
        return refuse(request, "rejected: out of reach");
    }
    if (verb == Verb::Torch)
        return place_torch(p, request, GlobalCell{centre[0] >> 8, centre[1] >> 8, centre[2] >> 8});

    auto anchor = quarn_sim::Brush::create(centre, radius);
    if (!anchor)
        return refuse(request, "rejected: " + quarn_sim::debug(anchor.error()));
    PendingAction pending{player, request.request_id, std::nullopt, std::nullopt};
    if (verb == Verb::Dig && target_body == 0)
        if (const auto sample = m_world->terrain().volume.sample(GlobalCell{centre[0] >> 8, centre[1] >> 8, centre[2] >> 8});
            sample && sample->kind == quarn_voxel::CellSample::Kind::Solid)
            pending.gain = dug_item(sample->material);

    quarn_sim::IntentRequest intent;
    intent.id = quarn_core::RequestId{m_next_request++};
    const std::uint16_t kind = verb == Verb::Fill ? quarn_sim::kIntentFill : quarn_sim::kIntentCarve;
    intent.payload = quarn_sim::IntentPayload{kind, verb == Verb::Fill ? material : quarn_voxel::MaterialId{0}, {}};
    intent.target_body = target_body;
    intent.anchor = *anchor;
    auto submitted = m_world->submit_intent(intent);
    if (!submitted) {
        if (std::holds_alternative<quarn_sim::SubmitError::QueueFull>(submitted.error().value))
            return refuse(request, "overloaded: " + submitted.error().message());
        return refuse(request, "rejected: " + submitted.error().message());
    }
    if (const auto* rejected = std::get_if<quarn_sim::IntentOutcome::Rejected>(&submitted->value))
        return refuse(request, "rejected: " + rejected->text);
    // The block leaves the pack with the request and comes back if the world rejects it.
    if (verb == Verb::Fill && item) {
        (void)p.pack.take(*item);
        pending.refund = item;
    }
    m_pending.emplace(intent.id.value, pending);
    ++p.pending;
    return std::nullopt;
}

std::optional<qp::ActionStatus> ServedWorld::place_torch(Player& p, const qp::ActionRequest& request,
                                                         const GlobalCell& cell) {
    if (solid(cell))
        return refuse(request, "rejected: a torch needs an open cell");
    if (m_next_torch == std::numeric_limits<std::uint64_t>::max())
        return refuse(request, "rejected: no more torches in this world");
    // Burnt-out torches go after a while; this bounds those lit faster than they go.
    if (torch_count(m_world->items().records) >= kMaxTorches)
        return refuse(request, fmt::format("rejected: the world holds {} torches: wait until one burns out", kMaxTorches));
    quarn_sim::WorldItemRecord torch;
    torch.fire_state = 1;
    torch.fuel = kTorchFuelS;
    torch.id = m_next_torch;
    torch.item = items::kFirePit;
    // It stands on whatever lies below the cell, or on the cell's floor when nothing does.
    torch.position = {(static_cast<double>(cell.x) + 0.5) * 0.25, static_cast<double>(cell.y) * 0.25,
                      (static_cast<double>(cell.z) + 0.5) * 0.25};
    if (auto placed = m_world->place_item(torch); !placed)
        return refuse(request, "rejected: " + quarn_sim::message(placed.error()));
    ++m_next_torch;
    (void)p.pack.take(items::kFirePit);
    qp::ActionStatus lit;
    lit.request_id = request.request_id;
    lit.outcome.value = qp::ActionOutcome::Committed{torch.id};
    return lit;
}

std::optional<qp::ActionStatus> ServedWorld::pick_up(Player& p, const qp::ActionRequest& request,
                                                     const std::array<double, 3>& feet) {
    const std::array<double, 3> eye{feet[0], feet[1] + kEyeHeightM, feet[2]};
    // The nearest item the window's prompt could name; the camp fire stays for everyone.
    std::optional<std::pair<double, std::uint64_t>> nearest;
    for (const auto& [id, record] : m_world->items().records) {
        if (id == kCampFireId || !brimlet::pack_view::item_name(record.item))
            continue;
        const auto& at = record.position;
        const double d = std::hypot(at[0] - eye[0], at[1] + 0.1 - eye[1], at[2] - eye[2]);
        if (d <= kPickUpReachM && (!nearest || d < nearest->first || (d == nearest->first && id < nearest->second)))
            nearest = std::pair{d, id};
    }
    if (!nearest)
        return refuse(request, "rejected: nothing here to interact with");
    const std::uint16_t item = m_world->items().records.at(nearest->second).item;
    if (!p.pack.add(item))
        return refuse(request, fmt::format("rejected: the pack holds no more {}", item_label(item)));
    (void)m_world->remove_item(nearest->second);
    qp::ActionStatus taken;
    taken.request_id = request.request_id;
    taken.outcome.value = qp::ActionOutcome::Committed{nearest->second};
    return taken;
}

bool ServedWorld::solid(const GlobalCell& cell) const {
    const auto sample = m_world->terrain().volume.sample(cell);
    return sample && sample->kind == quarn_voxel::CellSample::Kind::Solid;
}

std::optional<std::int64_t> ServedWorld::column_top(std::int64_t x, std::int64_t z) const {
    const quarn_sim::CellBounds& bounds = m_world->terrain().cell_bounds;
    for (std::int64_t y = bounds.max.y; y >= bounds.min.y; --y)
        if (solid({x, y, z}))
            return y;
    return std::nullopt;
}

std::array<double, 3> ServedWorld::free_spawn(std::optional<std::uint64_t> except) const {
    const quarn_sim::CellBounds& bounds = m_world->terrain().cell_bounds;
    const auto& vegetation = m_world->vegetation();
    std::map<std::pair<std::int64_t, std::int64_t>, std::optional<std::int64_t>> tops;
    const auto top = [&](std::int64_t x, std::int64_t z) {
        const auto key = std::make_pair(x, z);
        if (const auto known = tops.find(key); known != tops.end())
            return known->second;
        return tops[key] = column_top(x, z);
    };
    const auto feet_of = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return std::array<double, 3>{(static_cast<double>(x) + 0.5) * 0.25, static_cast<double>(y + 1) * 0.25,
                                     (static_cast<double>(z) + 0.5) * 0.25};
    };
    const auto fits = [&](std::int64_t x, std::int64_t z) -> std::optional<std::array<double, 3>> {
        if (x - kFootprintHalfCells < bounds.min.x || z - kFootprintHalfCells < bounds.min.z ||
            x + kFootprintHalfCells > bounds.max.x || z + kFootprintHalfCells > bounds.max.z)
            return std::nullopt;
        const auto ground = top(x, z);
        if (!ground || *ground + kHeadroomCells > bounds.max.y)
            return std::nullopt;
        if (vegetation) {
            const auto& columns = vegetation->columns;
            if (columns.is_submerged(x, z) || columns.water_level_at(x, z) != 0)
                return std::nullopt;
            const std::int64_t surface = columns.heights[columns.clamped_index(x, z)] - 1;
            if (*ground < surface - kSpawnSinkCells)
                return std::nullopt;
        }
        // The capsule's columns rise no more than a step above the feet: open over a shore or an
        // edge and on a slope, never inside a wall.
        for (std::int64_t dz = -kFootprintHalfCells; dz <= kFootprintHalfCells; ++dz)
            for (std::int64_t dx = -kFootprintHalfCells; dx <= kFootprintHalfCells; ++dx)
                if (const auto beside = top(x + dx, z + dz); beside && *beside > *ground + kStepCells)
                    return std::nullopt;
        const auto feet = feet_of(x, *ground, z);
        for (const auto& [key, other] : m_world->players()) {
            if (key == except)
                continue;
            const auto& at = other.motor.position;
            if (std::hypot(at[0] - feet[0], at[2] - feet[2]) < kSpawnSpacingM && std::abs(at[1] - feet[1]) < 2.0)
                return std::nullopt;
        }
        return feet;
    };
    const GlobalCell centre = m_spawn_ground;
    for (std::int64_t r = 0; r <= kSpawnSearchCells; ++r)
        for (std::int64_t dz = -r; dz <= r; ++dz)
            for (std::int64_t dx = -r; dx <= r; ++dx) {
                if (std::max(std::abs(dx), std::abs(dz)) != r)
                    continue;
                if (const auto feet = fits(centre.x + dx, centre.z + dz))
                    return *feet;
            }
    return m_spawn;
}

std::optional<qp::ProgressionResponse> ServedWorld::progression(std::uint64_t player,
                                                                const qp::ProgressionRequest& request) {
    const auto found = m_players.find(player);
    if (found == m_players.end() || request.request_id == 0)
        return std::nullopt;
    return found->second.pack.answer(request);
}

const PlayerPack* ServedWorld::pack(std::uint64_t player) const {
    const auto found = m_players.find(player);
    return found == m_players.end() ? nullptr : &found->second.pack;
}

qp::AdminStatus ServedWorld::admin(std::uint64_t player, const qp::AdminRequest& request) {
    qp::AdminStatus status;
    status.request_id = request.request_id;
    const auto answer = [&](bool accepted, std::string message) {
        status.accepted = accepted;
        status.message = std::move(message);
        return status;
    };
    if (!m_admin)
        return answer(false, std::string(kAdminOff));
    if (!m_players.contains(player))
        return answer(false, "not in the world");
    return std::visit(
        [&](const auto& command) -> qp::AdminStatus {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, qp::AdminCommand::ResetWorld>) {
                // Carried out by the host, which builds the fresh world beside this one; the
                // asker hears once every client can install it.
                if (m_reset_asked)
                    return answer(false, std::string(kResetInFlight));
                m_reset_asked = ResetAsk{player, answer(true, std::string(kResetDone))};
                return m_reset_asked->status;
            } else if constexpr (std::is_same_v<C, qp::AdminCommand::SetSpringLevel>) {
                return answer(false, "this world has no gated spring");
            } else if constexpr (std::is_same_v<C, qp::AdminCommand::SetDamGate>) {
                return answer(false, "this world has no dam gate");
            } else if constexpr (std::is_same_v<C, qp::AdminCommand::Land>) {
                const std::array<double, 3> feet{static_cast<double>(command.position_mm[0]) / 1000.0,
                                                 static_cast<double>(command.position_mm[1]) / 1000.0,
                                                 static_cast<double>(command.position_mm[2]) / 1000.0};
                const quarn_sim::CellBounds& b = m_world->terrain().cell_bounds;
                const auto inside = [](double v, std::int64_t lo, std::int64_t hi) {
                    return v >= static_cast<double>(lo) * 0.25 && v <= static_cast<double>(hi + 1) * 0.25;
                };
                if (!inside(feet[0], b.min.x, b.max.x) || !inside(feet[1], b.min.y, b.max.y) ||
                    !inside(feet[2], b.min.z, b.max.z))
                    return answer(false, fmt::format("landing at {:.2f}, {:.2f}, {:.2f} is outside the arena", feet[0],
                                                     feet[1], feet[2]));
                if (!m_world->respawn_player(player, feet, kTickDt))
                    return answer(false, "landing refused");
                return answer(true, fmt::format("landed at {:.2f}, {:.2f}, {:.2f}", feet[0], feet[1], feet[2]));
            } else if constexpr (std::is_same_v<C, qp::AdminCommand::SetWeather>) {
                const auto snow = static_cast<std::uint8_t>(command.intensity.value_or(qp::SnowIntensity::Medium));
                m_world->force_weather(command.kind, snow);
                if (!command.kind)
                    return answer(true, "weather back to the climate's own");
                static constexpr std::array<std::string_view, 6> kKinds{"clear", "rain", "storm",
                                                                         "snow",  "high wind", "blizzard"};
                const auto index = static_cast<std::size_t>(*command.kind);
                return answer(true, fmt::format("weather held at {}", index < kKinds.size() ? kKinds[index] : "?"));
            } else {
                static constexpr std::array<std::string_view, 4> kSeasons{"spring", "summer", "autumn", "winter"};
                if (command.season > 3)
                    return answer(false, fmt::format("season {} is not 0..=3", command.season));
                m_world->force_season(command.season);
                return answer(true, fmt::format("the season is {} now", kSeasons[command.season]));
            }
        },
        request.command.value);
}

} // namespace brimlet_server
