#pragma once
// The world a brimlet server serves, as a pure core: a quarn_sim::World over the generated arena,
// its players (one per joined client), their actions as intents, and per tick the records every
// client is sent. No I/O and no clock: the host calls tick() 60 times a second, hands in what its
// sessions received and sends what comes out.
//
// Cadence of what is replicated (ticks of 1/60 s):
//   every commit           TopologyTransaction to every client, in commit order, in the tick it commits
//   action outcomes        ActionStatus to the actor, after the commit's transaction (a torch and
//                          a refusal at once, from action())
//   pack and admin answers ProgressionResponse and AdminStatus to the asker at once
//   players' poses         MotionSnapshot of every player to every client, every tick
//   detached bodies        MotionSnapshot of every awake body every tick, of every body every 60th
//   weather                WeatherSnapshot every 60 ticks (1 s)
//   player health          PlayerHealth to its player every 60 ticks when it changed
//   world items            WorldItemUpdate every 60 ticks when the items changed, as many as the
//                          changes take; a torch burnt out a minute goes then
//   creatures              CreatureMotionFrame every 6 ticks; spawn and despawn when one comes or goes
//   column water           ColumnWaterUpdate of each window that changed, every 15 ticks: a delta on
//                          the window as last sent, or the whole window when that is smaller
//   snow                   SnowSurfaceFrame of each snow key that changed, every 120 ticks (2 s)
//   vegetation             a vegetation keyframe every 600 ticks (10 s)
// A client that installed a baseline gets catch_up(): everything current, then the cadence above.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/nearest_visible_item.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/water/water_frame.hpp>
#include <quarn_sim/world/world.hpp>

#include <brimlet_server/arena.hpp>
#include <brimlet_server/creature_herd.hpp>
#include <brimlet_server/item_records.hpp>
#include <brimlet_server/player_pack.hpp>

namespace brimlet_server {

inline constexpr std::uint64_t kWeatherPeriod = 60;
inline constexpr std::uint64_t kHealthPeriod = 60;
inline constexpr std::uint64_t kItemsPeriod = 60;
inline constexpr std::uint64_t kCreaturePeriod = 6;
inline constexpr std::uint64_t kWaterPeriod = 15;
inline constexpr std::uint64_t kSnowPeriod = 120;
inline constexpr std::uint64_t kVegetationPeriod = 600;
inline constexpr std::uint64_t kBodySweepPeriod = 60;

/// The World's day in ticks and the day the join reply tells the client (in the milliseconds its
/// sun and sky read it in): one day, so the night a player feels (the exposure's cold) is the
/// night it sees. Both start an eighth of a day in.
quarn_sim::DayClock world_day_clock(std::uint32_t day_seconds);
quarn_core::DayClock client_day_clock(std::uint32_t day_seconds);

/// The camp fire by the spawn: the example's fire pit, lit with half an hour of fuel and lit
/// again when it burns out, so a cold player always has a fire to warm at.
inline constexpr std::uint64_t kCampFireId = 1;
inline constexpr float kCampFireFuelS = 1800.0f;

/// Largest brush the server carves or fills, in cells.
inline constexpr std::int64_t kMaxActionRadiusCells = 8;
/// How far from a player's eye an action's target may lie, metres: the client's own aim range
/// (48 cells, 12 m) and half a metre for the eye the server holds being a tick or two behind.
inline constexpr double kReachM = 12.5;
/// The eye above a player's feet, metres, as the window's camera puts it.
inline constexpr double kEyeHeightM = 1.62;
/// Cells of terrain rows the arena's floor holds (row 0, bedrock): no dig reaches into them.
inline constexpr std::int64_t kFloorRows = 1;
/// How far beyond the window's prompt reach an interaction still takes an item, metres: the eye
/// the server holds may be a tick or two behind the window's.
inline constexpr double kInteractionSlackM = 0.5;
/// How far from the eye an item is interacted with, metres.
inline constexpr double kPickUpReachM = quarn_protocol::kInteractionReachM + kInteractionSlackM;
/// A torch: a fire pit lit with this many seconds of fuel.
inline constexpr float kTorchFuelS = 600.0f;
/// A player's free spawn is searched this many columns (cells) around the spawn ground.
inline constexpr std::int64_t kSpawnSearchCells = 32;
/// Players stand at least this far apart (metres, across the ground) when placed.
inline constexpr double kSpawnSpacingM = 1.0;
/// A spawn column's ground may lie at most this many cells below the generated surface there:
/// deeper, the column is a hole.
inline constexpr std::int64_t kSpawnSinkCells = 4;
/// The reason the admin hammer is refused without --admin.
inline constexpr std::string_view kHammerNeedsAdmin = "rejected: the admin hammer needs a server run with --admin";
/// The reason a block is not laid into a player's capsule.
inline constexpr std::string_view kPlayerStandsThere = "rejected: a player stands there";
/// The reason a block is not laid where no face of the cell touches a solid cell.
inline constexpr std::string_view kNothingHolds = "rejected: nothing holds a block there";
/// What an interaction at a fire takes from the pack to feed it, and the seconds of burning it adds.
inline constexpr std::uint16_t kFireFuelItem = items::kLog;
inline constexpr float kFuelPerLogS = 300.0f;
/// Most fuel a fire holds, seconds (an hour): a fuelled fire takes no more.
inline constexpr float kMaxFireFuelS = 2.0f * kCampFireFuelS;
/// The reason every admin request is refused without --admin.
inline constexpr std::string_view kAdminOff = "admin commands are off on this server (start it with --admin)";
/// The answer to a world reset asked for while another is still on its way.
inline constexpr std::string_view kResetInFlight = "a world reset is already on its way: try again when it is done";
/// What the asker of a world reset is told once it is done.
inline constexpr std::string_view kResetDone = "the world is reset: it stands as it started, every player by the spawn";
/// The answer to an action that waited in the world a reset replaced.
inline constexpr std::string_view kResetRejected = "rejected: the world was reset";
/// Actions one player may send in a second; later ones are refused until the second is over.
inline constexpr std::uint32_t kActionsPerSecond = 30;
/// A player's actions waiting for their commit; more are throttled, and the client retries.
inline constexpr std::size_t kPendingActionsPerPlayer = 8;
/// Below this height (metres) a player has fallen out of the world and respawns.
inline constexpr double kFallFloorM = -16.0;
/// Players of one world.
inline constexpr std::size_t kMaxPlayers = 64;

/// A control record for one client (`to`, a player entity) or for every client.
struct Outbound {
    std::optional<std::uint64_t> to;
    quarn_protocol::ControlRecord record;
};

struct TickOutput {
    /// The world's completed ticks after this one.
    std::uint64_t tick = 0;
    /// In send order.
    std::vector<Outbound> records;
    /// For every client, as datagrams.
    std::vector<quarn_protocol::MotionSnapshot> motion;
    /// Some commit changed the world hash this tick.
    bool hash_changed = false;
    quarn_protocol::Digest32 hash{};
    std::uint64_t commits = 0;
    /// Players put back on the ground this tick (fallen out of the world or dead of the cold),
    /// with their feet.
    std::vector<std::pair<std::uint64_t, std::array<double, 3>>> respawned;
};

/// Why the world did not start or stopped.
struct ServeError {
    struct Arena {
        ArenaError error;
        friend bool operator==(const Arena&, const Arena&) = default;
    };
    /// World::start refused the arena.
    struct Start {
        quarn_sim::WorldError error;
        friend bool operator==(const Start&, const Start&) = default;
    };
    /// The ice settings were refused.
    struct Ice {
        quarn_sim::IceSettingsError error;
        friend bool operator==(const Ice&, const Ice&) = default;
    };
    /// A world tick failed.
    struct Tick {
        quarn_sim::TickError error;
    };
    std::variant<Arena, Start, Ice, Tick> value;

    /// The arena's text, "world start failed: ...", "ice settings refused: ...", "world tick
    /// failed: ...", each with the wrapped error's text.
    std::string message() const;
};

/// Why a join was refused.
enum class JoinRefusal : std::uint8_t { Full, Taken };
/// "the world is full (64 players)", "player entity is already in the world".
std::string message(JoinRefusal refusal);

class ServedWorld {
public:
    /// Generates the arena and starts its world with living vegetation, water workers and ice.
    /// Errors: Arena, Start, Ice.
    static std::expected<ServedWorld, ServeError> start(const ArenaOptions& options);

    ServedWorld(ServedWorld&&) noexcept = default;
    ServedWorld& operator=(ServedWorld&&) noexcept = default;

    /// Lets every player's admin requests through (the server's --admin).
    void allow_admin(bool allowed) { m_admin = allowed; }
    /// Adds the player of a joined client on free standing ground near the spawn, with the
    /// starting pack. Errors: Full, Taken.
    std::expected<void, JoinRefusal> join(std::uint64_t player);
    /// Removes the player and what it still waits for; false when it was not there.
    bool leave(std::uint64_t player);
    /// The newest input frame of the player drives its movement from the next tick; older frames
    /// and frames of other entities are ignored.
    void input(std::uint64_t player, const quarn_protocol::InputFrame& frame);
    /// Validates an action and queues it as an intent. The answer of a refused action (with its
    /// reason) is returned at once; a queued one is answered in the output of the tick that
    /// commits or rejects it. The world's tick count is the action's arrival, for the budget.
    std::optional<quarn_protocol::ActionStatus> action(std::uint64_t player,
                                                       const quarn_protocol::ActionRequest& request);
    /// The answer to an inventory or crafting request of the player; none for a player not in the
    /// world.
    std::optional<quarn_protocol::ProgressionResponse> progression(std::uint64_t player,
                                                                   const quarn_protocol::ProgressionRequest& request);
    /// Carries out an admin request when admin commands are on; the status says what happened or
    /// why not. An accepted world reset is only recorded (reset_asked()): its status is for the
    /// asker once reset() has carried it out.
    quarn_protocol::AdminStatus admin(std::uint64_t player, const quarn_protocol::AdminRequest& request);
    /// A world reset admin() accepted that is not yet carried out: who asked, and the status it
    /// gets once the reset is done.
    struct ResetAsk {
        std::uint64_t player = 0;
        quarn_protocol::AdminStatus status;
    };
    const std::optional<ResetAsk>& reset_asked() const { return m_reset_asked; }
    /// Lets the next reset be asked for: the asked one is done (every client has the fresh world)
    /// or could not be carried out. Until then admin() refuses a reset as kResetInFlight.
    void end_reset() { m_reset_asked.reset(); }
    /// The options the world was started with: a reset starts a fresh world from them.
    const ArenaOptions& options() const { return m_options; }
    /// Puts `fresh` (a world started from options()) in place of this world: the terrain, bodies,
    /// items, camp fire, creatures, water, snow and weather as they started. The fresh world's
    /// tick goes on one past this world's, its weather (and snow) epoch one past this one's, and
    /// its entity, volume and transaction ids from this world's, so every client's ordering holds.
    /// Every player stays, with its pack and its inputs' order, and is placed on free ground by
    /// the spawn; the actions still waiting are rejected (a placement's block goes back into the
    /// pack), and those answers are returned for their actors. What was last sent of the slower
    /// streams is forgotten, since every client installs the fresh world before it gets more.
    std::vector<Outbound> reset(ServedWorld fresh);
    /// The player's pack; none for a player not in the world.
    const PlayerPack* pack(std::uint64_t player) const;
    /// Feet of a player placed now: the middle of the top of the nearest column around the
    /// spawn ground that is dry, not sunk below the generated surface, has nothing beside it
    /// higher than a step, and stands clear of every player but `except`. The fixed spawn when no
    /// column qualifies.
    std::array<double, 3> free_spawn(std::optional<std::uint64_t> except = std::nullopt) const;
    /// One world tick and what it replicates. Errors: Tick.
    std::expected<TickOutput, ServeError> tick();
    /// Everything a client needs once its baseline is installed: the weather, creatures and items
    /// as they are; the vegetation keyframe, water and snow as every client holds them (kept as
    /// they were sent, so a catch-up copies them rather than builds them); and its health.
    std::vector<quarn_protocol::ControlRecord> catch_up(std::uint64_t player);

    /// The canonical topology hash of the terrain and every body, the hash a replica prints.
    const quarn_protocol::Digest32& world_hash() const { return m_hash; }
    const quarn_sim::World& world() const { return *m_world; }
    std::uint64_t tick_count() const { return m_world->tick_count(); }
    const std::array<double, 3>& spawn() const { return m_spawn; }
    const quarn_voxel::GlobalCell& spawn_ground() const { return m_spawn_ground; }
    std::size_t player_count() const { return m_players.size(); }
    /// Organisms planted at the start.
    std::uint64_t planted() const { return m_planted; }
    /// Where the camp fire stands, metres; none when no dry column lay near the spawn.
    const std::optional<std::array<double, 3>>& camp_fire() const { return m_camp_fire; }

private:
    struct Player {
        PlayerPack pack = PlayerPack::starting();
        std::uint32_t deaths = 0;
        std::uint64_t newest_input = 0;
        bool has_input = false;
        std::uint64_t budget_second = 0;
        std::uint32_t budget_used = 0;
        std::size_t pending = 0;
        /// Actions charged to the budget and answered "throttled" or "overloaded", oldest first:
        /// their resends (the same id asking the same) are not charged again.
        struct Charged {
            std::uint64_t request_id = 0;
            quarn_core::Hash32 digest{};
        };
        std::deque<Charged> charged_throttled;
        std::optional<quarn_protocol::PlayerHealth> health_sent;
    };
    struct PendingAction {
        std::uint64_t player = 0;
        std::uint64_t request_id = 0;
        /// A dig: its commit gives the pack an item per cell it removed.
        bool dig = false;
        /// The block taken from the pack: it comes back unless the commit fills a terrain cell
        /// with it. Its room in the pack is held until then.
        std::optional<std::uint16_t> refund;
        /// Room held in the pack for each item a dig may give, the most cells its brush reaches.
        std::uint32_t held_cells = 0;
    };
    /// What a validated action does, as the steps of action() settle it.
    enum class Verb : std::uint8_t { Dig, Fill, Torch };
    struct ActionPlan {
        Verb verb = Verb::Dig;
        std::int64_t radius = 0;
        /// The block or torch laid from the pack.
        std::optional<std::uint16_t> item;
        quarn_voxel::MaterialId material = 0;
        /// 0 for the terrain.
        std::uint64_t target_body = 0;
        /// 1/256 cell.
        std::array<std::int64_t, 3> centre{};
    };

    ServedWorld() = default;
    quarn_protocol::Digest32 compute_hash();
    void replicate_motion(TickOutput& out);
    void replicate_environment(TickOutput& out);
    /// The windows that changed since they were last sent (deltas where smaller), or with
    /// `everything` the windows as last sent, under the sequence they were sent with.
    std::vector<quarn_protocol::ColumnWaterUpdate> water_updates(bool everything);
    /// The snow keys that changed since they were last sent.
    std::vector<quarn_protocol::SnowSurfaceFrame> snow_frames();
    /// The snow every replicated client holds, stamped now under fresh sequences.
    std::vector<quarn_protocol::SnowSurfaceFrame> snow_held();
    std::vector<quarn_protocol::VegetationSnapshot> vegetation_keyframe();
    /// The items that changed or went since they were last sent, or with `everything` every
    /// item, in records of at most kWorldItemUpdateMaxEntries entries; none when nothing changed.
    std::vector<quarn_protocol::WorldItemUpdate> item_updates(bool everything);
    /// Lights the camp fire (again) with full fuel.
    void light_camp_fire();
    quarn_protocol::PlayerHealth health_of(const quarn_sim::WorldPlayer& player) const;
    std::optional<quarn_protocol::ActionStatus> refuse(const quarn_protocol::ActionRequest& request,
                                                       std::string reason) const;
    /// Lights a fire pit from the pack as a torch on top of `cell`'s adjacent air cell.
    std::optional<quarn_protocol::ActionStatus> place_torch(Player& p, const quarn_protocol::ActionRequest& request,
                                                            const quarn_voxel::GlobalCell& cell);
    // The steps of action(), in order; each returns the reason of a refusal.
    /// The second's budget (a resend of a throttled action is not charged again) and the
    /// player's actions still waiting.
    std::optional<std::string> charge_budget(Player& p, const quarn_protocol::ActionRequest& request);
    /// What the request does: its verb, its brush and the pack item it takes.
    std::expected<ActionPlan, std::string> action_verb(const Player& p,
                                                       const quarn_protocol::ActionRequest& request) const;
    /// The target: a body, the cell the aim meets, or the brush the request gives.
    std::optional<std::string> action_aim(ActionPlan& plan, const quarn_protocol::ActionRequest& request,
                                          const std::array<double, 3>& eye) const;
    /// The target within reach of the player's eye.
    std::optional<std::string> action_reach(ActionPlan& plan, const quarn_protocol::ActionRequest& request,
                                            const std::array<double, 3>& eye) const;
    /// The arena's floor undug, and a laid cell held by a solid face and never inside a player.
    std::optional<std::string> action_room(ActionPlan& plan, const quarn_protocol::ActionRequest& request,
                                           const std::array<double, 3>& eye) const;
    /// Queues the plan's intent, or refuses a dig whose yield the pack may have no room for; a
    /// laid block leaves the pack with it, and room stays held for what the action may bring.
    std::optional<quarn_protocol::ActionStatus> submit_action(Player& p, std::uint64_t player,
                                                              const quarn_protocol::ActionRequest& request,
                                                              const ActionPlan& plan);
    /// What a committed action gives or gives back, from what its commit changed.
    void settle_commit(const PendingAction& action, const quarn_sim::CommittedEdit& edit);
    /// What an action that never commits gives back: its block, and the room it held.
    static void settle_refused(PlayerPack& pack, const PendingAction& action);
    /// The world item the eye sees nearest within kPickUpReachM, by the window's prompt's rule.
    std::optional<std::uint64_t> nearest_visible_item(const std::array<double, 3>& eye) const;
    /// At the nearest visible item: feeds a fire from the pack, or picks a loose item up.
    std::optional<quarn_protocol::ActionStatus> interact(Player& p, const quarn_protocol::ActionRequest& request,
                                                         const std::array<double, 3>& feet);
    /// The topmost solid cell row of a column, none for an empty column.
    std::optional<std::int64_t> column_top(std::int64_t x, std::int64_t z) const;
    bool solid(const quarn_voxel::GlobalCell& cell) const;

    std::unique_ptr<quarn_sim::World> m_world;
    std::array<double, 3> m_spawn{};
    quarn_voxel::GlobalCell m_spawn_ground{};
    std::uint64_t m_planted = 0;
    std::optional<std::array<double, 3>> m_camp_fire;
    CreatureHerd m_herd;
    bool m_admin = false;
    ArenaOptions m_options;
    std::optional<ResetAsk> m_reset_asked;
    std::uint64_t m_next_torch = kFirstTorchId;
    std::map<std::uint64_t, Player> m_players;
    std::map<std::uint64_t, PendingAction> m_pending;
    std::uint64_t m_next_request = 1;
    std::uint64_t m_motion_stamp = 0;
    quarn_protocol::Digest32 m_hash{};
    std::map<quarn_core::VolumeId, quarn_protocol::ChunkDigestMemo> m_digest_memos;

    // What was last sent of the slower streams.
    std::uint64_t m_water_sequence = 0;
    /// Per window, the full form of what every replicated client holds and the sequence it holds
    /// it under: changes go out as deltas on it, and a late joiner's catch-up is this state.
    struct SentWindow {
        std::uint64_t sequence = 0;
        quarn_protocol::ColumnWaterUpdate full;
    };
    std::map<std::pair<quarn_sim::column_water::WaterTileKey, std::uint8_t>, SentWindow> m_water_sent;
    std::uint64_t m_snow_sequence = 0;
    std::map<quarn_sim::SnowKey, quarn_protocol::SnowSurfaceFrame> m_snow_sent;
    std::uint64_t m_vegetation_keyframe = 0;
    /// The chunks of the keyframe every replicated client holds.
    std::vector<quarn_protocol::VegetationSnapshot> m_vegetation_sent;
    std::map<std::uint64_t, quarn_sim::WorldItemRecord> m_items_sent;
    BurntTorches m_burnt_torches;
};

} // namespace brimlet_server
