#pragma once
// The record applier: takes the server's control records one at a time, strictly in order, and
// hands each to the part of the client that owns its kind (the replica, the session's counters and
// lists, the window's copies, the action retry queue, the repair requests). Mid-session world
// resets, repair patches, bulk payloads and the terrain catalogue are received here too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_protocol/vegetation.hpp>

#include <quarn_ecology/living/vegetation_visual.hpp>

#include <quarn_client/net/bulk_baseline.hpp>
#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/received_baseline.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_replica/replica.hpp>

namespace quarn_client::net {

/// The profile label a record is timed under ("transaction", "baseline-begin", "baseline-end",
/// "vegetation", "column-water", "weather", "snow" or "other").
std::string_view control_record_label(const quarn_protocol::ControlRecord& record);

/// Counts one transaction outcome and sends the repair requests of a held one, in order, each
/// awaited before the next; a failed send is dropped but counted as sent.
asio::awaitable<void> report_transaction_outcome(quarn_replica::TransactionOutcome outcome, SessionLink& link,
                                                 SessionCounters& counters);

/// The window-facing copies the interactive client keeps; the headless client has none.
class ApplierWindow {
public:
    virtual ~ApplierWindow() = default;
    virtual void set_progression_response(const quarn_protocol::ProgressionResponse& response) = 0;
    virtual void set_admin_status(const quarn_protocol::AdminStatus& status) = 0;
    /// The newest decoded vegetation frame, its cover field filled in from an earlier frame when
    /// it carried none.
    virtual void set_vegetation_visual(std::shared_ptr<const quarn_ecology::living::VegetationVisual> visual) = 0;
    /// The spans of one updated slice of a water tile, or `removed` when the tile emptied.
    virtual void update_water_tile(std::int32_t tile_x, std::int32_t tile_z, std::uint8_t slice,
                                   const std::vector<quarn_protocol::ColumnWaterSpan>& spans, bool removed) = 0;
    virtual void push_game_event(std::uint32_t value, std::uint16_t kind) = 0;
    virtual void clear_for_world_reset() = 0;
};

/// What a streamed baseline receive gives back: the baseline, the transfer's end record and the
/// chained hash computed over the received parts.
struct StreamedBaseline {
    ReceivedBaseline baseline;
    quarn_protocol::BaselineEnd end;
    quarn_core::Hash32 chained_hash{};
};

/// The receives a transfer runs on the link, given to the applier by the session.
struct TransferReceivers {
    /// The slow body receive: a bulk stream's body and its end record, within the client's
    /// baseline budget; none on any failure.
    std::function<asio::awaitable<std::optional<quarn_protocol::BaselineWorld>>(SessionLink&, std::uint64_t)> body;
    /// The streamed receive of world versions 2 to 5 (accepting the bulk stream itself): the
    /// baseline or the receive's error text. Given the begin record, the client budget, the
    /// replica's resident dense bytes and a copy of its volume map.
    std::function<asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>>(
        SessionLink&, const quarn_protocol::BaselineBegin&, std::uint64_t, std::uint64_t, quarn_replica::VolumeMap)>
        streamed;
};

/// The receives over a session's connection: the slow body receive, and the streamed receive of
/// `receive_bulk_joined`, which hands on the transfer's end record as the server sent it beside
/// the chained hash of the parts, for the applier to check.
TransferReceivers network_transfer_receivers();

/// The session's lists the applier appends to, each behind its own mutex.
struct ApplierLists {
    std::mutex mutex;
    std::vector<quarn_protocol::AdminStatus> admin_statuses;
    std::vector<quarn_protocol::ProgressionResponse> progression_responses;
};

struct ControlApplierInputs {
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<SessionCounters> counters;
    /// The replica and its one mutex; both outlive the applier.
    std::mutex* replica_mutex = nullptr;
    quarn_replica::Replica* replica = nullptr;
    std::shared_ptr<PendingCatalogueSlot> pending_catalogue = std::make_shared<PendingCatalogueSlot>();
    std::shared_ptr<ApplierLists> lists = std::make_shared<ApplierLists>();
    /// Sends (request id, overloaded) to the request sender; false once it has gone.
    std::function<bool(std::uint64_t, bool)> retry_queue;
    std::shared_ptr<ApplierWindow> window;
    std::shared_ptr<ControlHandlerSlot> watchdog_slot = std::make_shared<ControlHandlerSlot>();
    std::uint64_t baseline_budget_bytes = 256ull << 20;
    TransferReceivers receivers;
    /// Where console lines go (standard error by default).
    std::function<void(std::string_view)> console;
};

/// The applier's own state and its handlers; `run` is the task body.
class ControlApplier {
public:
    explicit ControlApplier(ControlApplierInputs inputs);

    /// Takes records until the channel ends (`Closed`: the end-of-stream step) or fails.
    asio::awaitable<void> run();
    /// Handles one record as the loop does (without the profile).
    asio::awaitable<void> handle(quarn_protocol::ControlRecord record);
    /// The end-of-stream step: logs and keeps the server's goodbye reason.
    void end_of_stream();

    struct StaleFloors {
        std::uint64_t vegetation = 0;
        std::uint64_t column_water = 0;
        std::uint64_t weather_and_snow = 0;
        friend bool operator==(const StaleFloors&, const StaleFloors&) = default;
    };
    const StaleFloors& stale_floors() const { return m_floors; }
    /// The busy time per record label, and of repair patches per stage ("patch.receive",
    /// "patch.lock_and_apply", "patch.retry_held").
    const ControlReaderProfile& profile() const { return m_profile; }
    const quarn_protocol::ColumnWaterWindows& water_windows() const { return m_water; }
    /// The cover field of the last vegetation frame that carried one (side 0 before any).
    const quarn_ecology::cover::EncodedCoverField& remembered_cover_field() const { return m_cover_field; }
    /// Whether a vegetation keyframe is partly joined.
    bool vegetation_in_progress() const { return m_vegetation.in_progress(); }

private:
    void console(std::string_view line) const;
    void action_status(const quarn_protocol::ActionStatus& status);
    asio::awaitable<void> transaction(const quarn_protocol::TopologyTransaction& tx);
    asio::awaitable<void> report_all(quarn_replica::TransactionResults results);
    void vegetation(quarn_protocol::VegetationSnapshot snapshot);
    asio::awaitable<void> column_water(const quarn_protocol::ColumnWaterUpdate& update);
    asio::awaitable<void> baseline_begin(const quarn_protocol::BaselineBegin& begin);
    asio::awaitable<void> world_reset(const quarn_protocol::BaselineBegin& begin);
    asio::awaitable<void> patch_or_bulk(const quarn_protocol::BaselineBegin& begin);
    asio::awaitable<void> catalogue_chunk(const quarn_protocol::CatalogueChunk& chunk);
    asio::awaitable<void> other(quarn_protocol::ControlRecord& record);

    ControlApplierInputs m_in;
    ControlReaderProfile m_profile;
    quarn_protocol::ColumnWaterWindows m_water;
    quarn_protocol::VegetationKeyframeAssembler m_vegetation;
    quarn_ecology::cover::EncodedCoverField m_cover_field;
    StaleFloors m_floors;
    bool m_water_trace;
};

/// The task body: `ControlApplier(inputs).run()`.
asio::awaitable<void> apply_control_records(ControlApplierInputs inputs);

} // namespace quarn_client::net
