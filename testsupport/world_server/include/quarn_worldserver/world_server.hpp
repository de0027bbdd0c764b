#pragma once
// A small world server a client can play against, on a loopback address, built on the serving
// library's endpoint. It holds a `ServerWorld`, ticks at 60 Hz, sends heartbeats and motion
// snapshots of its bodies and of each joined player, answers cuts with topology transactions and
// action statuses, baseline requests with legacy, streamed or regional baselines, repair requests
// with geometry patches, and ends sessions with a goodbye. A `WorldScript` says what to send when.
//
//   auto server = WorldServer::start(WorldServerOptions{}).value();   // "bridge-cut" by default
//   ... client joins with server->fingerprint(), server->join_token() ...
//   auto session = server->next_session();           // one joined client, as the server sees it
//   session->wait_actions(1, 2s);                     // the cut arrived (and was answered)
//   EXPECT_EQ(client_hash, server->world_hash());

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <quarn_net/tls.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/terrain_sync_records.hpp>
#include <quarn_worldserver/server_world.hpp>
#include <quarn_server/server_endpoint.hpp>
#include <quarn_worldserver/world_transfers.hpp>

namespace quarn_worldserver {

/// What the server sends when.
struct WorldScript {
    /// The answer to each arriving ActionRequest in turn (resends count as arrivals); every
    /// request after the list is committed.
    enum class Answer : std::uint8_t { Commit, Throttled, Overloaded, Reject };
    std::vector<Answer> answers;
    std::string throttled_reason = "throttled: edit budget of this tick is spent";
    std::string overloaded_reason = "overloaded: the edit queue is full";
    std::string reject_reason = "rejected: not allowed here";
    /// Each ActionRequest is answered this long after it arrived (the session is served meanwhile),
    /// as a busy server would, so a client's prediction can be seen before the answer.
    std::chrono::milliseconds answer_delay{0};

    /// The world version answering a request for the streamed baseline: 1 (a legacy body), 2 or 3.
    /// A regional request is answered with version 4.
    std::uint32_t streamed_world_version = 3;
    /// Bricks per streamed segment and the largest part payload.
    TransferShape transfer_shape{};
    /// Answer a baseline request with this goodbye and a close instead of a baseline.
    std::optional<std::string> baseline_goodbye;
    /// Leave baseline requests unanswered.
    bool withhold_baseline = false;
    /// Answer repair requests with the bricks they name.
    bool answer_repairs = true;

    /// The tick at start; ticks advance with real time at 60 per second.
    std::uint64_t start_tick = 0;
    /// The clock stands at `start_tick` until the first session has joined and runs from then:
    /// a client run that ends at a server tick keeps its whole length after a slow join.
    bool ticks_from_first_join = false;
    /// Send motion snapshots of the joined player and of every body each tick. The player stands
    /// at `spawn_m` until its first input frame; from then on it moves by the newest input, one
    /// step of the client's movement model per tick against the server's terrain.
    bool player_motion = true;
    bool body_motion = true;
    /// Feet of the players, metres; none: one cell above the scene's top solid cell at cell (2, 2).
    std::optional<std::array<double, 3>> spawn_m;
    std::chrono::milliseconds heartbeat_interval{500};
    /// Once the tick reaches this value, every session gets `goodbye_reason` and is closed.
    std::optional<std::uint64_t> goodbye_at_tick;
    std::string goodbye_reason = "server closing";
};

struct WorldServerOptions {
    /// A canonical fixture scene name.
    std::string scene = "bridge-cut";
    WorldScript script;
    bool ipv6 = false;
    std::uint64_t idle_timeout_ms = 30000;
};

/// One ActionRequest as it arrived, with the server's answer ("committed", or the reason).
struct SeenAction {
    std::chrono::steady_clock::time_point at;
    quarn_protocol::ActionRequest request;
    std::string answer;
};

/// One InputFrame as it arrived, with the server tick then.
struct SeenInput {
    std::chrono::steady_clock::time_point at;
    std::uint64_t server_tick = 0;
    std::uint64_t input_seq = 0;
    std::array<float, 3> movement{};
};

/// One joined client as the server sees it. The observations are safe to read from any thread.
class WorldSession {
public:
    struct State;
    explicit WorldSession(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::uint64_t session_id() const;
    std::vector<SeenAction> actions() const;
    std::vector<quarn_protocol::RepairRequest> repairs() const;
    std::vector<quarn_protocol::BaselineAck> baseline_acks() const;
    /// BaselineBegin records sent to this client, in order.
    std::vector<quarn_protocol::BaselineBegin> baselines_sent() const;
    /// AdminRequest records in arrival order (left unanswered).
    std::vector<quarn_protocol::AdminRequest> admin_requests() const;
    std::uint64_t input_frames() const;
    /// The input frames in arrival order (the first 65,536).
    std::vector<SeenInput> inputs() const;
    /// The client's goodbye reason, once it sent one.
    std::optional<std::string> client_goodbye() const;

    /// Waits until `count` actions arrived; false on time-out.
    bool wait_actions(std::size_t count, std::chrono::milliseconds limit) const;
    /// Waits until `count` baseline acknowledgements arrived; false on time-out.
    bool wait_baseline_acks(std::size_t count, std::chrono::milliseconds limit) const;
    /// Waits until `count` repair requests arrived; false on time-out.
    bool wait_repairs(std::size_t count, std::chrono::milliseconds limit) const;
    /// Waits until the session ended (the client closed, or the server did); false on time-out.
    bool wait_ended(std::chrono::milliseconds limit) const;
    /// Sends a goodbye with `reason` and closes (code 0).
    void goodbye(std::string reason);
    /// Sends any control record (for records the script does not cover).
    void send_record(quarn_protocol::ControlRecord record);

private:
    std::shared_ptr<State> m_state;
};

/// Why a world server did not start.
struct WorldServerError {
    /// No fixture scene has the name.
    struct UnknownScene {
        std::string scene;
        friend bool operator==(const UnknownScene&, const UnknownScene&) = default;
    };

    /// The endpoint did not start.
    struct Serving {
        quarn_server::ServerError error;
        friend bool operator==(const Serving&, const Serving&) = default;
    };

    std::variant<UnknownScene, Serving> value;

    /// "unknown scene NAME", the endpoint's error.
    std::string message() const;
    friend bool operator==(const WorldServerError&, const WorldServerError&) = default;
};

class WorldServer {
public:
    /// Builds the scene and listens on 127.0.0.1 (or [::1]). Errors: UnknownScene, Serving.
    static std::expected<std::unique_ptr<WorldServer>, WorldServerError> start(WorldServerOptions options);
    /// Ends every session with the goodbye "server stopped".
    ~WorldServer();

    asio::ip::udp::endpoint address() const;
    quarn_net::Fingerprint fingerprint() const;
    const quarn_net::JoinToken& join_token() const;

    /// The next client that joined; none on time-out.
    std::shared_ptr<WorldSession> next_session(std::chrono::milliseconds limit = std::chrono::seconds(5));
    /// The server's world hash now.
    quarn_protocol::Digest32 world_hash() const;
    /// The server tick now.
    std::uint64_t tick() const;
    /// When `tick` (at or after the start tick) begins; its motion goes out to every session then.
    std::chrono::steady_clock::time_point tick_begins(std::uint64_t tick) const;
    /// Transactions committed so far.
    std::uint64_t transactions() const;
    /// From now on the answer delay counts as passed: held actions are answered, in arrival order,
    /// within a turn of the session loop, and later ones at once.
    void answer_held_actions_now();
    /// Ends every session with a goodbye of `reason`; later joins are still served.
    void goodbye_all(const std::string& reason);

    struct Shared;

private:
    WorldServer() = default;
    std::unique_ptr<quarn_server::ServerEndpoint> m_server;
    std::shared_ptr<Shared> m_shared;
    std::thread m_accept;
};

} // namespace quarn_worldserver
