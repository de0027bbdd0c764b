// The served world's game: what each action does to the terrain, the pack and the world's items,
// where players are placed, and the pack's and the admin's answers.

#include <brimlet_server/served_world.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <quarn_protocol/nearest_visible_item.hpp>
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
// The shovel and the axe dig a sphere of one cell's radius around the aimed cell; so does every
// dig on a server without --admin.
constexpr std::int64_t kToolDigRadius = 256;
// A player's capsule across, in cells (0.6 m), and its height with room to spare (2 m).
constexpr std::int64_t kFootprintHalfCells = 1;
constexpr std::int64_t kHeadroomCells = 8;
// A rise beside the feet the character steps onto (0.5 m).
constexpr std::int64_t kStepCells = 2;
// An aim origin or a brush centre this far (cells) outside the arena is refused before any
// arithmetic on it, so no coordinate near the i64 range reaches the voxel core.
constexpr std::int64_t kArenaSlackCells = 256;

// Whether a player's upright capsule (placed by its feet) reaches into the cell: its axis's
// distance from the cell's box is under its radius.
bool capsule_overlaps_cell(const quarn_physics::CharacterCapsule& capsule, const std::array<double, 3>& feet,
                           const GlobalCell& cell) {
    const double r = capsule.radius;
    const double bottom = feet[1] + r;
    const double top = bottom + 2.0 * static_cast<double>(capsule.half_height);
    const auto gap = [](double v, double lo, double hi) { return v < lo ? lo - v : (v > hi ? v - hi : 0.0); };
    const double x0 = static_cast<double>(cell.x) * 0.25;
    const double y0 = static_cast<double>(cell.y) * 0.25;
    const double z0 = static_cast<double>(cell.z) * 0.25;
    const double dx = gap(feet[0], x0, x0 + 0.25);
    const double dz = gap(feet[2], z0, z0 + 0.25);
    // The axis runs from `bottom` to `top`; the gap between it and the box's rows, if any.
    const double dy = y0 > top ? y0 - top : (y0 + 0.25 < bottom ? bottom - (y0 + 0.25) : 0.0);
    return dx * dx + dy * dy + dz * dz < r * r;
}

// Whether a block laid in the cell rests on something: one of its six faces touches a solid cell.
bool held_by_a_face(const quarn_voxel::Volume& volume, const GlobalCell& cell) {
    static constexpr std::array<std::array<std::int64_t, 3>, 6> kFaces{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (const auto& f : kFaces) {
        const auto sample = volume.sample({cell.x + f[0], cell.y + f[1], cell.z + f[2]});
        if (sample && sample->kind == quarn_voxel::CellSample::Kind::Solid)
            return true;
    }
    return false;
}

// The most cells a sphere brush reaches: the cells of the box around it, whatever rule of
// covering the carve uses.
std::uint32_t brush_cell_bound(const std::array<std::int64_t, 3>& centre, std::int64_t radius) {
    std::uint64_t cells = 1;
    for (const std::int64_t c : centre)
        cells *= static_cast<std::uint64_t>(((c + radius) >> 8) - ((c - radius) >> 8) + 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cells, kMaxItemCount + 1));
}

// What identifies a request beyond its id: a resend asks exactly the same.
quarn_core::Hash32 request_digest(const qp::ActionRequest& request) {
    const auto bytes = qp::encode_control_record(qp::ControlRecord{request});
    return bytes ? quarn_core::blake3(*bytes) : quarn_core::Hash32{};
}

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
    auto answer = [&]() -> std::optional<qp::ActionStatus> {
        if (auto refused = charge_budget(p, request))
            return refuse(request, std::move(*refused));
        if (auto valid = request.validate(); !valid)
            return refuse(request, "rejected: " + valid.error().message());
        const auto body = m_world->players().find(player);
        if (body == m_world->players().end())
            return refuse(request, "rejected: not in the world");
        const auto& feet = body->second.motor.position;
        if (request.kind == qp::ActionKind::Interact)
            return interact(p, request, feet);
        auto plan = action_verb(p, request);
        if (!plan)
            return refuse(request, std::move(plan.error()));
        const std::array<double, 3> eye{feet[0], feet[1] + kEyeHeightM, feet[2]};
        for (const auto& step : {&ServedWorld::action_aim, &ServedWorld::action_reach, &ServedWorld::action_room})
            if (auto refused = (this->*step)(*plan, request, eye))
                return refuse(request, std::move(*refused));
        if (plan->verb == Verb::Torch)
            return place_torch(p, request, GlobalCell{plan->centre[0] >> 8, plan->centre[1] >> 8, plan->centre[2] >> 8});
        return submit_action(p, player, request, *plan);
    }();
    // A resend of a throttled action is the same action: it was charged when it first came.
    if (answer && answer->outcome.is_retryable_rejection()) {
        p.charged_throttled.push_back({request.request_id, request_digest(request)});
        // Each was charged once, so at most a second's budget of them is worth keeping; the
        // oldest have waited longest for their resend.
        while (p.charged_throttled.size() > 2 * kActionsPerSecond)
            p.charged_throttled.pop_front();
    }
    return answer;
}

std::optional<std::string> ServedWorld::charge_budget(Player& p, const qp::ActionRequest& request) {
    const std::uint64_t second = m_world->tick_count() / 60;
    if (p.budget_second != second) {
        p.budget_second = second;
        p.budget_used = 0;
    }
    // Only a resend of what was charged goes free: the same id asking anything else pays.
    bool resent = false;
    if (!p.charged_throttled.empty()) {
        const auto digest = request_digest(request);
        const auto charged = std::ranges::find_if(p.charged_throttled, [&](const Player::Charged& c) {
            return c.request_id == request.request_id && c.digest == digest;
        });
        if (charged != p.charged_throttled.end()) {
            p.charged_throttled.erase(charged);
            resent = true;
        }
    }
    if (!resent && ++p.budget_used > kActionsPerSecond)
        return fmt::format("rejected: more than {} actions in a second", kActionsPerSecond);
    if (p.pending >= kPendingActionsPerPlayer)
        return fmt::format("throttled: {} actions of this player are still waiting", p.pending);
    return std::nullopt;
}

std::expected<ServedWorld::ActionPlan, std::string> ServedWorld::action_verb(const Player& p,
                                                                             const qp::ActionRequest& request) const {
    ActionPlan plan;
    plan.radius = request.brush.radius;
    // Laying takes one block (or torch) from the pack and fills one cell.
    const auto lay = [&](std::uint16_t block) -> std::expected<ActionPlan, std::string> {
        plan.item = block;
        if (block == items::kFirePit) {
            plan.verb = Verb::Torch;
        } else if (const auto laid = placed_material(block)) {
            plan.verb = Verb::Fill;
            plan.material = *laid;
        } else {
            return std::unexpected(fmt::format("rejected: {} cannot be placed", item_label(block)));
        }
        plan.radius = 0;
        if (p.pack.count(block) == 0)
            return std::unexpected(fmt::format("rejected: the pack holds no {}", item_label(block)));
        return plan;
    };
    switch (request.kind) {
    case qp::ActionKind::Use:
        if (const auto needs = item_for_tool(request.tool)) {
            if (p.pack.count(*needs) == 0)
                return std::unexpected(fmt::format("rejected: the pack holds no {}", item_label(*needs)));
            plan.radius = kToolDigRadius;
        } else if (request.tool == qp::kToolTorch) {
            return std::unexpected("rejected: a torch does not dig");
        } else if (request.tool == qp::kToolAdminHammer) {
            if (!m_admin)
                return std::unexpected(std::string(kHammerNeedsAdmin));
        } else if (request.tool == qp::kToolHand) {
            // Bare hands dig what a tool digs; a wider hole is the admin's alone.
            if (!m_admin)
                plan.radius = std::min(plan.radius, kToolDigRadius);
        } else {
            return std::unexpected(fmt::format("rejected: tool {} does not dig", request.tool));
        }
        break;
    case qp::ActionKind::UseItem: return lay(request.tool);
    case qp::ActionKind::Place:
        switch (request.tool) {
        case qp::kToolTorch: return lay(items::kFirePit);
        case kScriptedPlaceStone: return lay(items::kStoneBlock);
        case kScriptedPlaceWood: return lay(items::kPlank);
        case kScriptedPlaceDirt: return std::unexpected("rejected: the pack holds no dirt");
        default: return std::unexpected(fmt::format("rejected: tool {} places nothing", request.tool));
        }
    case qp::ActionKind::Interact: QUARN_EXPECT(false, "an interaction is no dig or lay");
    }
    if (plan.radius < 0 || plan.radius > kMaxActionRadiusCells * 256)
        return std::unexpected(fmt::format("rejected: radius {} is outside 0..={} cells", plan.radius / 256.0,
                                           kMaxActionRadiusCells));
    return plan;
}

std::optional<std::string> ServedWorld::action_aim(ActionPlan& plan, const qp::ActionRequest& request,
                                                   const std::array<double, 3>& eye) const {
    if (const auto* target = std::get_if<qp::ActionTarget::Body>(&request.target.value)) {
        const auto entity = quarn_core::EntityId::create(target->entity);
        if (!entity || !m_world->body(*entity))
            return fmt::format("rejected: unknown body {}", target->entity);
        if (plan.verb == Verb::Torch)
            return "rejected: a torch stands on the ground";
        plan.target_body = target->entity;
    }
    const quarn_sim::CellBounds bounds = m_world->terrain().cell_bounds;
    plan.centre = request.brush.centre;
    if (plan.centre != std::array<std::int64_t, 3>{0, 0, 0}) {
        const auto near_arena = [&](std::int64_t v, std::int64_t lo, std::int64_t hi) {
            return v >= lo - kArenaSlackCells && v <= hi + kArenaSlackCells;
        };
        const GlobalCell c{plan.centre[0] >> 8, plan.centre[1] >> 8, plan.centre[2] >> 8};
        if (plan.target_body == 0 &&
            (!near_arena(c.x, bounds.min.x, bounds.max.x) || !near_arena(c.y, bounds.min.y, bounds.max.y) ||
             !near_arena(c.z, bounds.min.z, bounds.max.z)))
            return "rejected: the target is outside the arena";
        return std::nullopt;
    }
    // The aimed form: the server finds the cell the player looks at.
    const auto& o = request.aim_origin_m;
    const double lo = -static_cast<double>(kArenaSlackCells) * 0.25;
    const auto in = [&](double v, std::int64_t hi) {
        return v >= lo && v <= (static_cast<double>(hi + kArenaSlackCells)) * 0.25;
    };
    if (!in(o[0], bounds.max.x) || !in(o[1], bounds.max.y) || !in(o[2], bounds.max.z))
        return "rejected: the aim starts outside the arena";
    if (std::hypot(o[0] - eye[0], o[1] - eye[1], o[2] - eye[2]) > kReachM)
        return "rejected: out of reach";
    quarn_voxel::query::Ray ray;
    for (std::size_t i = 0; i < 3; ++i) {
        ray.origin[i] = o[i] * 4.0;
        ray.direction[i] = request.aim_dir[i];
    }
    const auto& volume = plan.target_body == 0
                             ? m_world->terrain().volume
                             : m_world->body(*quarn_core::EntityId::create(plan.target_body))->volume;
    const double cast = kReachM * 4.0 * 2.0;
    const auto hit = quarn_voxel::query::raycast(volume, ray, cast, quarn_voxel::query::ray_step_budget(cast));
    std::optional<GlobalCell> cell;
    if (const auto* h = std::get_if<quarn_voxel::query::RayHit::Hit>(&hit.outcome))
        cell = plan.verb == Verb::Dig ? h->cell : h->adjacent;
    else if (const auto* s = std::get_if<quarn_voxel::query::RayHit::StartsInside>(&hit.outcome);
             s && plan.verb == Verb::Dig)
        cell = s->cell;
    if (!cell)
        return "rejected: the aim meets no terrain within reach";
    plan.centre = {cell->x * 256 + 128, cell->y * 256 + 128, cell->z * 256 + 128};
    return std::nullopt;
}

std::optional<std::string> ServedWorld::action_reach(ActionPlan& plan, const qp::ActionRequest&,
                                                     const std::array<double, 3>& eye) const {
    const auto distance = [&](const std::array<double, 3>& at) {
        return std::hypot(at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]);
    };
    if (plan.target_body != 0)
        return distance(m_world->body(*quarn_core::EntityId::create(plan.target_body))->position) > kReachM + 8.0
                   ? std::optional<std::string>("rejected: out of reach")
                   : std::nullopt;
    // The target is measured from the player's own eye, wherever the request says it aimed from.
    const std::array<double, 3> at{static_cast<double>(plan.centre[0]) / 1024.0,
                                   static_cast<double>(plan.centre[1]) / 1024.0,
                                   static_cast<double>(plan.centre[2]) / 1024.0};
    if (distance(at) > kReachM)
        return "rejected: out of reach";
    return std::nullopt;
}

std::optional<std::string> ServedWorld::action_room(ActionPlan& plan, const qp::ActionRequest&,
                                                    const std::array<double, 3>&) const {
    const GlobalCell cell{plan.centre[0] >> 8, plan.centre[1] >> 8, plan.centre[2] >> 8};
    // A block rests on a solid face (the aimed one or another): one laid in the air would break
    // off as a body at its commit, gone from the cell the player could dig it back from.
    const auto held = [&](const quarn_voxel::Volume& volume) {
        return held_by_a_face(volume, cell) ? std::nullopt : std::optional<std::string>(kNothingHolds);
    };
    if (plan.target_body != 0)
        return plan.verb == Verb::Fill ? held(m_world->body(*quarn_core::EntityId::create(plan.target_body))->volume)
                                       : std::nullopt;
    // No dig reaches the floor's rows, so nobody can open the world's bottom for the others.
    if (plan.verb == Verb::Dig && plan.centre[1] - plan.radius < kFloorRows * 256)
        return "rejected: the arena's floor cannot be dug";
    if (plan.verb == Verb::Fill) {
        // A laid cell never closes around a player, the one who lays it included.
        for (const auto& [key, other] : m_world->players())
            if (capsule_overlaps_cell(other.capsule, other.motor.position, cell))
                return std::string(kPlayerStandsThere);
        return held(m_world->terrain().volume);
    }
    return std::nullopt;
}

std::optional<qp::ActionStatus> ServedWorld::submit_action(Player& p, std::uint64_t player,
                                                           const qp::ActionRequest& request, const ActionPlan& plan) {
    // A dig is refused when the pack could not hold all it may give, so no yield is ever lost
    // at the pack's cap: room is kept for it until it commits.
    const std::uint32_t held_cells = plan.verb == Verb::Dig ? brush_cell_bound(plan.centre, plan.radius) : 0;
    for (const std::uint16_t item : dug_item_kinds())
        if (const std::uint32_t room = p.pack.room(item); room < held_cells)
            return refuse(request, fmt::format("rejected: the pack has room for {} more {} and the dig may give {}",
                                               room, item_label(item), held_cells));
    auto anchor = quarn_sim::Brush::create(plan.centre, plan.radius);
    if (!anchor)
        return refuse(request, "rejected: " + quarn_sim::debug(anchor.error()));
    quarn_sim::IntentRequest intent;
    intent.id = quarn_core::RequestId{m_next_request++};
    const bool fill = plan.verb == Verb::Fill;
    intent.payload = quarn_sim::IntentPayload{fill ? quarn_sim::kIntentFill : quarn_sim::kIntentCarve,
                                              fill ? plan.material : quarn_voxel::MaterialId{0},
                                              {}};
    intent.target_body = plan.target_body;
    intent.anchor = *anchor;
    auto submitted = m_world->submit_intent(intent);
    if (!submitted) {
        if (std::holds_alternative<quarn_sim::SubmitError::QueueFull>(submitted.error().value))
            return refuse(request, "overloaded: " + submitted.error().message());
        return refuse(request, "rejected: " + submitted.error().message());
    }
    if (const auto* rejected = std::get_if<quarn_sim::IntentOutcome::Rejected>(&submitted->value))
        return refuse(request, "rejected: " + rejected->text);
    // The block leaves the pack with the request, so a burst cannot lay more than the pack
    // holds; it comes back unless the commit fills a cell with it, into room kept for it.
    PendingAction pending{player, request.request_id, plan.verb == Verb::Dig, std::nullopt, held_cells};
    if (fill && plan.item) {
        (void)p.pack.take(*plan.item);
        (void)p.pack.hold(*plan.item, 1);
        pending.refund = plan.item;
    }
    for (const std::uint16_t item : dug_item_kinds())
        (void)p.pack.hold(item, held_cells);
    m_pending.emplace(intent.id.value, pending);
    ++p.pending;
    return std::nullopt;
}

void ServedWorld::settle_commit(const PendingAction& action, const quarn_sim::CommittedEdit& edit) {
    const auto player = m_players.find(action.player);
    if (player == m_players.end())
        return;
    PlayerPack& pack = player->second.pack;
    for (const std::uint16_t item : dug_item_kinds())
        pack.release(item, action.held_cells);
    if (action.dig)
        for (const auto& [item, cells] : dug_items(edit.removed_materials))
            QUARN_EXPECT(cells <= action.held_cells && pack.add(item, static_cast<std::uint32_t>(cells)),
                         "a dig's yield fits the room held for it");
    if (action.refund) {
        pack.release(*action.refund, 1);
        // Terrain holds no loose piece after a commit, so a fill that cut anything loose cut
        // its own cell loose: the block went into a body, not into a cell to dig back.
        if (edit.filled_cells == 0 || edit.detached_any)
            QUARN_EXPECT(pack.add(*action.refund), "a laid block's room is held for it");
    }
}

void ServedWorld::settle_refused(PlayerPack& pack, const PendingAction& action) {
    for (const std::uint16_t item : dug_item_kinds())
        pack.release(item, action.held_cells);
    if (action.refund) {
        pack.release(*action.refund, 1);
        QUARN_EXPECT(pack.add(*action.refund), "a laid block's room is held for it");
    }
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

std::optional<std::uint64_t> ServedWorld::nearest_visible_item(const std::array<double, 3>& eye) const {
    qp::NearestVisibleItem sight(m_world->terrain().volume, eye, kPickUpReachM);
    for (const auto& [id, record] : m_world->items().records)
        sight.offer(id, record.position);
    return sight.best();
}

std::optional<qp::ActionStatus> ServedWorld::interact(Player& p, const qp::ActionRequest& request,
                                                      const std::array<double, 3>& feet) {
    const std::array<double, 3> eye{feet[0], feet[1] + kEyeHeightM, feet[2]};
    const auto id = nearest_visible_item(eye);
    if (!id)
        return refuse(request, "rejected: nothing here to interact with");
    quarn_sim::WorldItemRecord record = m_world->items().records.at(*id);
    qp::ActionStatus done;
    done.request_id = request.request_id;
    done.outcome.value = qp::ActionOutcome::Committed{*id};
    if (record.fire_state != 0) {
        // A fire is fed (and lit again when it is out), never carried off.
        if (p.pack.count(kFireFuelItem) == 0)
            return refuse(request, fmt::format("rejected: the pack holds no {} to feed the fire", item_label(kFireFuelItem)));
        if (record.fuel + kFuelPerLogS > kMaxFireFuelS)
            return refuse(request, "rejected: the fire holds all the fuel it can");
        record.fuel += kFuelPerLogS;
        if (auto placed = m_world->place_item(record); !placed)
            return refuse(request, "rejected: " + quarn_sim::message(placed.error()));
        (void)p.pack.take(kFireFuelItem);
        return done;
    }
    if (!brimlet::pack_view::item_name(record.item))
        return refuse(request, fmt::format("rejected: {} cannot be picked up", item_label(record.item)));
    if (!p.pack.add(record.item))
        return refuse(request, fmt::format("rejected: the pack holds no more {}", item_label(record.item)));
    (void)m_world->remove_item(*id);
    return done;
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
