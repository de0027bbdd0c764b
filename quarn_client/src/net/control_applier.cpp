/*
 * Applies the server's control records to the client's replica, water store, window and counters,
 * one record at a time and in arrival order. run awaits a record, handle picks a handler by type,
 * and baseline begins branch further into world resets, bulk transfers and repair patches. A world
 * reset sets tick floors that later weather, snow and water records are tested against. Replica
 * access goes through the shared mutex, and transaction outcomes are collected under it but
 * reported after its release, because reporting may suspend to send repair requests.
 */
#include <quarn_client/net/control_applier.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong delete in larger frames and warns
// about its own inlining; the frame's new and delete are Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_core/time.hpp>

#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/bulk_baseline.hpp>
#include <quarn_client/net/server_text.hpp>

namespace quarn_client::net {

using quarn_core::log::kv;
using quarn_core::whole_ms;
namespace qp = quarn_protocol;

namespace {

// Two high bits of a transfer id choose the receive path. baseline_begin tests bit 62 first, so an
// id with both bits set is a world reset; bit 63 alone means a bulk payload, and neither means a
// repair patch.
constexpr std::uint64_t kWorldResetBit = 1ull << 62;
constexpr std::uint64_t kBulkPayloadBit = 1ull << 63;
constexpr Duration kSlowPatch = std::chrono::milliseconds(50);

bool water_trace_enabled() {
    // Read once and kept for the life of the process. Only the variable's presence counts, so
    // QUARN_WATER_TRACE=0 also turns tracing on.
    static const bool enabled = std::getenv("QUARN_WATER_TRACE") != nullptr;
    return enabled;
}

double trace_time_ms() {
    static const Clock::time_point origin = Clock::now();
    return duration_ms(Clock::now() - origin);
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Why a world reset's baseline was not installed.
struct WorldResetError {
    struct Begin {
        qp::RecordValidationError error;
    };
    struct StreamedUnavailable {};
    /// The streamed receive's own failure, or its end not matching the begin and the chained hash.
    struct Streamed {
        BulkBaselineError error;
    };
    struct LegacyBody {};
    struct UnsupportedVersion {
        std::uint32_t world_version = 0;
    };
    struct Install {
        quarn_replica::StagingError error;
    };
    std::variant<Begin, StreamedUnavailable, Streamed, LegacyBody, UnsupportedVersion, Install> value;

    std::string message() const {
        struct Text {
            std::string operator()(const Begin& e) const { return e.error.message(); }
            std::string operator()(const StreamedUnavailable&) const {
                return "streamed baseline receive is not available";
            }
            std::string operator()(const Streamed& e) const { return e.error.message(); }
            std::string operator()(const LegacyBody&) const { return "legacy baseline failed to assemble / verify"; }
            std::string operator()(const UnsupportedVersion& e) const {
                return fmt::format("unsupported baseline world version {}", e.world_version);
            }
            std::string operator()(const Install& e) const { return e.error.message(); }
        };
        return std::visit(Text{}, value);
    }
};

// Why a completed catalogue was not merged into the replica.
struct CatalogueCompleteError {
    struct DeltaWithoutBase {};
    struct Merge {
        quarn_replica::CatalogueMergeError error;
    };
    std::variant<DeltaWithoutBase, Merge> value;

    std::string message() const {
        if (const auto* merge = std::get_if<Merge>(&value))
            return merge->error.message();
        return "a delta catalogue arrived without the catalogue it builds on";
    }
};

} // namespace

std::string_view control_record_label(const qp::ControlRecord& record) {
    switch (qp::control_record_tag(record)) {
    case qp::WireTag::TopologyTransaction:
        return "transaction";
    case qp::WireTag::BaselineBegin:
        return "baseline-begin";
    case qp::WireTag::BaselineEnd:
        return "baseline-end";
    case qp::WireTag::VegetationSnapshot:
        return "vegetation";
    case qp::WireTag::ColumnWaterUpdate:
        return "column-water";
    case qp::WireTag::WeatherSnapshot:
        return "weather";
    case qp::WireTag::SnowSurfaceFrame:
        return "snow";
    default:
        return "other";
    }
}

asio::awaitable<void> report_transaction_outcome(quarn_replica::TransactionOutcome outcome, SessionLink& link,
                                                 SessionCounters& counters) {
    if (outcome.is<quarn_replica::TransactionOutcome::Applied>()) {
        SessionCounters::bump(counters.transactions_applied);
    } else if (auto* held = std::get_if<quarn_replica::TransactionOutcome::Held>(&outcome.value)) {
        // Each send can suspend, so callers must have released the replica mutex first. The send's
        // result is dropped and the counter goes up either way.
        for (auto& item : held->repairs) {
            (void)co_await link.send_control_record(std::move(item));
            SessionCounters::bump(counters.repair_requests_sent);
        }
    } else if (auto* rejected = outcome.get<quarn_replica::TransactionOutcome::Rejected>()) {
        QUARN_LOG_WARN(kNetLogTarget, "rejected topology transaction", kv("reason", rejected->reason));
        SessionCounters::bump(counters.transactions_rejected);
    }
}

// m_profile is built from m_in rather than from the moved-out parameter, so m_in has to be
// declared before it. The link, counters, replica and its mutex are required. The window, console,
// retry queue and receivers may be empty and are tested where they are used, while a missing
// catalogue slot or list store is replaced by a private one.
ControlApplier::ControlApplier(ControlApplierInputs inputs)
    : m_in(std::move(inputs)), m_profile(m_in.watchdog_slot), m_water_trace(water_trace_enabled()) {
    QUARN_EXPECT(m_in.link && m_in.counters && m_in.replica_mutex && m_in.replica, "applier inputs are complete");
    if (!m_in.pending_catalogue)
        m_in.pending_catalogue = std::make_shared<PendingCatalogueSlot>();
    if (!m_in.lists)
        m_in.lists = std::make_shared<ApplierLists>();
}

void ControlApplier::console(std::string_view line) const {
    if (m_in.console) {
        m_in.console(line);
        return;
    }
    std::string text = fmt::format("quarn-client: {}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

TransferReceivers network_transfer_receivers() {
    TransferReceivers r;
    r.body = [](SessionLink& link, std::uint64_t budget) { return receive_baseline_body(link, budget); };
    // This lambda is a coroutine without captures, so its closure need not outlive a suspension.
    // link and begin are references, which the awaiting caller has to keep alive. The volume map
    // is part of the receiver signature but goes unused here.
    r.streamed = [](SessionLink& link, const qp::BaselineBegin& begin, std::uint64_t budget, std::uint64_t existing,
                    quarn_replica::VolumeMap) -> asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>> {
        auto joined = co_await receive_bulk_joined(begin, link, budget, existing);
        if (!joined)
            co_return std::unexpected(std::move(joined.error()));
        const quarn_core::Hash32 chained = joined->finish.chained_hash;
        co_return StreamedBaseline{ReceivedBaseline{ReceivedBaseline::Assembled{std::move(joined->finish.staged)}},
                                   joined->end, chained};
    };
    return r;
}

asio::awaitable<void> apply_control_records(ControlApplierInputs inputs) {
    ControlApplier applier(std::move(inputs));
    co_await applier.run();
}

asio::awaitable<void> ControlApplier::run() {
    for (;;) {
        // Closing the previous handler first keeps the wait for the next record outside any
        // handler.
        m_profile.end_handler();
        InboundControl item = co_await m_in.link->next_incoming_record();
        if (auto* record = item.record_ptr()) {
            m_profile.begin_handler(control_record_label(*record));
            co_await handle(std::move(*record));
            continue;
        }
        m_profile.begin_handler("closed");
        if (std::holds_alternative<InboundControl::Closed>(item.value))
            end_of_stream();
        m_profile.end_handler();
        co_return;
    }
}

void ControlApplier::end_of_stream() {
    auto reason = m_in.link->goodbye_reason();
    if (!reason)
        return;
    // The log gets the printable form; the counters take the raw reason, which is moved and so
    // must come last.
    QUARN_LOG_INFO(kNetLogTarget, "server ended client reliable control stream",
                   kv("reason", printable_server_text(*reason)));
    m_in.counters->set_goodbye_reason(std::move(*reason));
}

// The record is taken by value so that it lives in this frame: the awaited handlers get references
// into it and may suspend. Its alternatives are tried in turn, and whatever matches none goes to
// other.
asio::awaitable<void> ControlApplier::handle(qp::ControlRecord record) {
    auto& c = *m_in.counters;
    if (auto* status = std::get_if<qp::ActionStatus>(&record)) {
        action_status(*status);
    } else if (auto* tx = std::get_if<qp::TopologyTransaction>(&record)) {
        co_await transaction(*tx);
    } else if (auto* begin = std::get_if<qp::BaselineBegin>(&record)) {
        co_await baseline_begin(*begin);
    } else if (auto* chunk = std::get_if<qp::CatalogueChunk>(&record)) {
        co_await catalogue_chunk(*chunk);
    } else if (auto* veg = std::get_if<qp::VegetationSnapshot>(&record)) {
        vegetation(std::move(*veg));
    } else if (auto* water = std::get_if<qp::ColumnWaterUpdate>(&record)) {
        co_await column_water(*water);
    } else if (auto* weather = std::get_if<qp::WeatherSnapshot>(&record)) {
        // A record older than the floor set by the last world reset is dropped without a message.
        // After a reset at tick 100 the floor is 101, so weather for tick 100 is skipped and tick
        // 101 is applied.
        if (weather->state.tick < m_floors.weather_and_snow)
            co_return;
        std::expected<void, quarn_replica::WeatherApplyError> r;
        {
            std::lock_guard lock(*m_in.replica_mutex);
            r = m_in.replica->apply_weather(*weather);
        }
        if (r)
            SessionCounters::bump(c.weather_snapshots_received);
        else
            console("rejected weather state: " + r.error().message());
    } else if (auto* snow = std::get_if<qp::SnowSurfaceFrame>(&record)) {
        if (snow->tick < m_floors.weather_and_snow)
            co_return;
        std::expected<void, quarn_replica::SnowFrameError> r;
        {
            std::lock_guard lock(*m_in.replica_mutex);
            r = m_in.replica->apply_snow_frame(std::move(*snow));
        }
        if (!r)
            console("rejected snow frame: " + r.error().message());
    } else {
        co_await other(record);
    }
}

asio::awaitable<void> ControlApplier::other(qp::ControlRecord& record) {
    if (auto* spawn = std::get_if<qp::CreatureSpawn>(&record)) {
        bool ok;
        {
            std::lock_guard lock(*m_in.replica_mutex);
            ok = m_in.replica->apply_creature_spawn(*spawn).has_value();
        }
        if (!ok)
            console("rejected creature spawn: invalid creature record");
    } else if (auto* frame = std::get_if<qp::CreatureMotionFrame>(&record)) {
        std::lock_guard lock(*m_in.replica_mutex);
        m_in.replica->apply_creature_motion(*frame, Clock::now());
    } else if (auto* despawn = std::get_if<qp::CreatureDespawn>(&record)) {
        std::lock_guard lock(*m_in.replica_mutex);
        m_in.replica->apply_creature_despawn(despawn->id);
    } else if (auto* health = std::get_if<qp::PlayerHealth>(&record)) {
        std::lock_guard lock(*m_in.replica_mutex);
        m_in.replica->apply_player_health(*health);
    } else if (auto* items = std::get_if<qp::WorldItemUpdate>(&record)) {
        std::lock_guard lock(*m_in.replica_mutex);
        m_in.replica->apply_world_items(*items);
    } else if (auto* response = std::get_if<qp::ProgressionResponse>(&record)) {
        // The window is served before the list because the list takes the response by move. The
        // lists have their own mutex, and the replica's is not involved.
        if (m_in.window)
            m_in.window->set_progression_response(*response);
        std::lock_guard lock(m_in.lists->mutex);
        m_in.lists->progression_responses.push_back(std::move(*response));
    } else if (auto* admin = std::get_if<qp::AdminStatus>(&record)) {
        console(fmt::format("admin request {} {}: {}", admin->request_id, admin->accepted ? "accepted" : "refused",
                            printable_server_text(admin->message)));
        if (m_in.window)
            m_in.window->set_admin_status(*admin);
        std::lock_guard lock(m_in.lists->mutex);
        m_in.lists->admin_statuses.push_back(std::move(*admin));
    } else if (auto* probe = std::get_if<qp::ControlProbe>(&record)) {
        // Only a probe that is not itself a reply is answered, and the answer has reply set;
        // otherwise two ends that both did this would echo one probe forever.
        if (!probe->reply)
            (void)co_await m_in.link->send_control_record(qp::ControlProbe{probe->probe_id, true});
    } else if (auto* event = std::get_if<qp::GameEvent>(&record)) {
        if (m_in.window)
            m_in.window->push_game_event(static_cast<std::uint32_t>(event->value), event->kind);
    }
    // Every other kind (requests, parts and ends outside a receive, acks, durability marks,
    // handshakes) changes nothing.
}

void ControlApplier::action_status(const qp::ActionStatus& status) {
    auto& c = *m_in.counters;
    if (std::holds_alternative<qp::ActionOutcome::Committed>(status.outcome.value)) {
        if (c.settle_scripted_id(status.request_id))
            SessionCounters::bump(c.scripted_actions_committed);
        return;
    }
    auto* rejected = std::get_if<qp::ActionOutcome::Rejected>(&status.outcome.value);
    if (!rejected)
        return;
    const std::string_view reason = rejected->reason;
    // The wording of the reason decides whether the action is retried. A reason that starts with
    // "throttled" reaches the retry queue with false and "overloaded" with true; neither is
    // counted as a rejection, even when no queue is set.
    const bool throttled = begins_with(reason, "throttled");
    const bool overloaded = begins_with(reason, "overloaded");
    if (throttled || overloaded) {
        if (m_in.retry_queue)
            (void)m_in.retry_queue(status.request_id, overloaded);
        return;
    }
    SessionCounters::bump(c.action_requests_rejected);
    c.push_reject_reason(rejected->reason);
}

// results is a by-value parameter, so the outcomes stay alive in this frame across each suspended
// send. They are reported in list order.
asio::awaitable<void> ControlApplier::report_all(quarn_replica::TransactionResults results) {
    for (auto& [id, outcome] : results)
        co_await report_transaction_outcome(std::move(outcome), *m_in.link, *m_in.counters);
}

asio::awaitable<void> ControlApplier::transaction(const qp::TopologyTransaction& tx) {
    auto& c = *m_in.counters;
    c.observe_tick(tx.tick);
    quarn_replica::TransactionResults results;
    {
        std::lock_guard lock(*m_in.replica_mutex);
        quarn_replica::Replica& replica = *m_in.replica;
        quarn_replica::TransactionOutcome outcome = replica.apply_transaction(tx);
        // Looks for a repair request on a brick the replica still has a digest for, and counts the
        // transaction at most once however many such bricks it names. This has to come before the
        // outcome is moved into results.
        if (auto* held = outcome.get<quarn_replica::TransactionOutcome::Held>()) {
            for (const auto& item : held->repairs) {
                auto* brick = std::get_if<qp::RepairTarget::Brick>(&item.target.value);
                if (!brick)
                    continue;
                if (replica.volume_digests(brick->volume).contains(brick->brick)) {
                    SessionCounters::bump(c.client_residency_evicted_transaction_gaps);
                    break;
                }
            }
        }
        // Read before the outcome is moved away. Only an applied transaction triggers a drain
        // here, and its own outcome is listed ahead of the ones it released.
        const bool applied = outcome.is<quarn_replica::TransactionOutcome::Applied>();
        results.emplace_back(tx.id, std::move(outcome));
        if (applied)
            for (auto& r : replica.drain_held_transactions())
                results.push_back(std::move(r));
    }
    co_await report_all(std::move(results));
}

void ControlApplier::vegetation(qp::VegetationSnapshot snapshot) {
    // The chunk record carries no tick of its own, so the vegetation floor has nothing to test.
    if (auto valid = snapshot.validate(); !valid) {
        console("rejected vegetation frame: " + valid.error().message());
        return;
    }
    auto joined = m_vegetation.push(std::move(snapshot));
    if (!joined) {
        console("rejected vegetation frame: " + joined.error().message());
        return;
    }
    // An empty optional is not an error: the assembler has no whole keyframe to decode yet, so the
    // call ends without a message.
    if (!*joined)
        return;
    auto decoded = quarn_ecology::living::decode_vegetation_visual(**joined);
    if (!decoded) {
        console("rejected vegetation frame: " + decoded.error().message());
        return;
    }
    auto visual = std::make_shared<quarn_ecology::living::VegetationVisual>(std::move(*decoded));
    // A frame without a cover field keeps drawing the last one the server sent.
    if (visual->cover_field.side != 0)
        m_cover_field = visual->cover_field;
    else
        visual->cover_field = m_cover_field;
    auto& c = *m_in.counters;
    SessionCounters::bump(c.vegetation_keyframes_received);
    c.vegetation_plants_received.store(visual->plant_count(), std::memory_order_relaxed);
    c.vegetation_season_received.store(static_cast<std::uint64_t>(visual->season), std::memory_order_relaxed);
    if (m_in.window)
        m_in.window->set_vegetation_visual(std::move(visual));
}

asio::awaitable<void> ControlApplier::column_water(const qp::ColumnWaterUpdate& update) {
    // An update at the floor itself is accepted, unlike weather and snow: after a reset at tick
    // 100, water for tick 100 still applies.
    if (update.tick < m_floors.column_water)
        co_return;
    auto& c = *m_in.counters;
    const auto apply_start = Clock::now();
    auto applied = m_water.apply_update(update);
    const Duration net_apply = Clock::now() - apply_start;
    if (!applied) {
        SessionCounters::bump(c.water_keyframe_errors);
        console("rejected column water update: " + applied.error().message());
        co_return;
    }
    SessionCounters::bump(applied->full ? c.water_keyframes_received : c.water_delta_frames_received);
    c.observe_tick(update.tick);
    // The retry gets the mutex as an argument, so it is not held here. Outcomes of the retried
    // transactions are reported before the window's water is updated.
    co_await report_all(retry_held_transactions(*m_in.replica_mutex, *m_in.replica, update.tick));
    c.water_frame_seq.store(m_water.max_sequence(), std::memory_order_relaxed);
    c.water_regions_received.store(m_water.tile_keys().size(), std::memory_order_relaxed);
    if (!m_in.window)
        co_return;
    const auto surface_start = Clock::now();
    // The window gets an empty list with the flag true only if the update marks the tile empty and
    // m_water has no columns left for the whole tile. If either test fails, it gets the columns
    // stored for this one update window.
    if (applied->tile_empty && m_water.sorted_columns(applied->tile_x, applied->tile_z).empty())
        m_in.window->update_water_tile(applied->tile_x, applied->tile_z, update.window, {}, true);
    else
        m_in.window->update_water_tile(applied->tile_x, applied->tile_z, update.window,
                                       m_water.get(applied->tile_x, applied->tile_z, update.window), false);
    const Duration surface = Clock::now() - surface_start;
    // The window's surfaces take their own lock inside the update: its wait is part of `surface`.
    const Duration lock_wait{};
    // The parts are added up against 500 microseconds, so 0.3 ms of apply and 0.3 ms of surface
    // work print a line although neither passes the limit alone.
    if (m_water_trace && net_apply + lock_wait + surface > std::chrono::microseconds(500)) {
        std::string line = fmt::format(
            "quarn-water-trace: t={:.1f} net apply {:.2f} ms, lock wait {:.2f} ms, surface {:.2f} ms (baseline {})\n",
            trace_time_ms(), duration_ms(net_apply), duration_ms(lock_wait), duration_ms(surface), applied->full);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

asio::awaitable<void> ControlApplier::baseline_begin(const qp::BaselineBegin& begin) {
    if (begin.transfer_id & kWorldResetBit)
        co_await world_reset(begin);
    else
        co_await patch_or_bulk(begin);
}

// Receives a whole world, installs it under the replica mutex, then clears what the applier and
// window kept from the old one. received and installed carry the first failure down to a single
// report, and a failed receive leaves the floors and vegetation state as they were.
asio::awaitable<void> ControlApplier::world_reset(const qp::BaselineBegin& begin) {
    auto& c = *m_in.counters;
    std::uint64_t dense_bytes = 0;
    quarn_replica::VolumeMap volumes;
    {
        // The size and the volume map are fetched into locals so that the mutex is free while the
        // receive is suspended.
        std::lock_guard lock(*m_in.replica_mutex);
        dense_bytes = m_in.replica->resident_dense_bytes();
        volumes = m_in.replica->volumes();
    }
    using Reset = WorldResetError;
    std::expected<ReceivedBaseline, Reset> received;
    // Versions 2 to 5 are streamed, 1 uses the older whole-body form, and others, such as 0 or 6,
    // are refused without reading a body.
    if (begin.world_version >= 2 && begin.world_version <= 5) {
        if (auto valid = begin.validate(); !valid) {
            received = std::unexpected(Reset{Reset::Begin{std::move(valid.error())}});
        } else if (!m_in.receivers.streamed) {
            received = std::unexpected(Reset{Reset::StreamedUnavailable{}});
        } else {
            auto streamed = co_await m_in.receivers.streamed(*m_in.link, begin, m_in.baseline_budget_bytes,
                                                             dense_bytes, std::move(volumes));
            // A finished stream still has to match: its end record must repeat the transfer id and
            // end stamp of the begin, and the hash it declares must equal the chained hash the
            // receiver returned.
            if (!streamed)
                received = std::unexpected(Reset{Reset::Streamed{std::move(streamed.error())}});
            else if (streamed->end.transfer_id != begin.transfer_id || streamed->end.end_stamp != begin.end_stamp ||
                     streamed->chained_hash != streamed->end.baseline_hash)
                received = std::unexpected(Reset{Reset::Streamed{{BulkBaselineError::EndMismatch{}}}});
            else
                received = std::move(streamed->baseline);
        }
    } else if (begin.world_version == 1) {
        std::optional<qp::BaselineWorld> body;
        if (m_in.receivers.body)
            body = co_await m_in.receivers.body(*m_in.link, m_in.baseline_budget_bytes);
        if (body)
            received = ReceivedBaseline{ReceivedBaseline::Decoded{std::move(*body)}};
        else
            received = std::unexpected(Reset{Reset::LegacyBody{}});
    } else {
        received = std::unexpected(Reset{Reset::UnsupportedVersion{begin.world_version}});
    }
    std::expected<void, Reset> installed;
    if (!received) {
        installed = std::unexpected(std::move(received.error()));
    } else {
        // Floors keep records from before the new world off it. Weather and snow need a later tick
        // than the baseline, hence the plus one, while water may share its tick. The test for
        // UINT64_MAX stops the sum wrapping to 0, which would let every old record through.
        m_floors.vegetation = begin.tick;
        m_floors.column_water = begin.tick;
        m_floors.weather_and_snow = begin.tick == UINT64_MAX ? UINT64_MAX : begin.tick + 1;
        // Chunks joined so far and the remembered cover field belong to the old world; kept, they
        // could mix into the first frames after the reset.
        m_vegetation = qp::VegetationKeyframeAssembler{};
        m_cover_field = {};
        std::lock_guard lock(*m_in.replica_mutex);
        std::optional<quarn_replica::DigestMap> digests;
        // The digests are read ahead of the install so that they describe the catalogue held
        // before it. Versions below 5 hand over none.
        if (begin.world_version == 5)
            digests = m_in.replica->catalogue_digests();
        if (auto done = install_received_baseline(*m_in.replica, std::move(*received)); !done)
            installed = std::unexpected(Reset{Reset::Install{std::move(done.error())}});
        else
            install_pending_after_baseline(*m_in.replica, begin, *m_in.pending_catalogue, std::move(digests));
    }
    // On failure the water store and the window keep their contents; they are cleared only once
    // the new world is in place.
    if (!installed) {
        console("world reset could not be installed: " + installed.error().message());
        SessionCounters::bump(c.baseline_transfer_failures);
        co_return;
    }
    m_water.clear();
    SessionCounters::bump(c.world_resets_installed);
    if (m_in.window)
        m_in.window->clear_for_world_reset();
}

// Reads the body before acting on its kind, then hands it to the bulk or the patch path. Neither
// path changes the floors, the water store or the vegetation state.
asio::awaitable<void> ControlApplier::patch_or_bulk(const qp::BaselineBegin& begin) {
    auto& c = *m_in.counters;
    const auto arrived = Clock::now();
    const bool bulk = (begin.transfer_id & kBulkPayloadBit) != 0;
    std::optional<qp::BaselineWorld> body;
    if (m_in.receivers.body)
        body = co_await m_in.receivers.body(*m_in.link, m_in.baseline_budget_bytes);
    const Duration receive = Clock::now() - arrived;
    if (!body) {
        SessionCounters::bump(c.baseline_transfer_failures);
        co_return;
    }
    quarn_replica::TransactionResults results;
    if (bulk) {
        std::lock_guard lock(*m_in.replica_mutex);
        results = m_in.replica->accept_bulk_transfer(begin.transfer_id, std::move(body->volumes));
    } else {
        // Timing starts before the lock, so lock_and_apply includes the wait for the mutex as well
        // as the patch itself.
        const auto lock_start = Clock::now();
        Duration lock_and_apply{}, retry{};
        std::uint64_t held = 0;
        std::expected<void, quarn_replica::GeometryPatchError> patched;
        {
            std::lock_guard lock(*m_in.replica_mutex);
            patched = m_in.replica->apply_geometry_patch(*body);
            lock_and_apply = Clock::now() - lock_start;
            if (patched) {
                // Counted before the drain, so the log shows how many transactions were waiting,
                // not how many remained.
                held = m_in.replica->repair_held().size();
                const auto retry_start = Clock::now();
                results = m_in.replica->drain_held_transactions();
                retry = Clock::now() - retry_start;
            }
        }
        m_profile.add_busy("patch.receive", receive);
        m_profile.add_busy("patch.lock_and_apply", lock_and_apply);
        m_profile.add_busy("patch.retry_held", retry);
        // The three phases are summed: 30, 15 and 10 ms make 55 and are logged, while exactly 50
        // is not.
        if (receive + lock_and_apply + retry > kSlowPatch)
            QUARN_LOG_INFO(kNetLogTarget, "slow repair patch", kv("receive_ms", whole_ms(receive)),
                           kv("lock_and_apply_ms", whole_ms(lock_and_apply)), kv("retry_ms", whole_ms(retry)),
                           kv("held_transactions", held));
        if (patched)
            SessionCounters::bump(c.repairs_applied);
        else
            // A refused patch leaves its transactions held; say so, since nothing else will.
            console("repair patch refused: " + patched.error().message());
    }
    co_await report_all(std::move(results));
}

// Works in three steps: assemble under the slot's mutex, acknowledge with no lock held, then merge
// under the replica mutex. The two mutexes are never held together here, and the awaited send
// falls between them.
asio::awaitable<void> ControlApplier::catalogue_chunk(const qp::CatalogueChunk& chunk) {
    auto& c = *m_in.counters;
    struct Complete {
        TransferFinish catalogue;
        Duration waited;
        bool delta;
        std::optional<quarn_replica::DigestMap> base;
        std::optional<std::array<std::uint8_t, 32>> expected;
    };
    std::optional<CatalogueError> refused;
    std::optional<Complete> complete;
    bool ack = false;
    {
        std::lock_guard lock(m_in.pending_catalogue->mutex);
        auto& state = m_in.pending_catalogue->state;
        // Chunks of a catalogue that is not the pending one are dropped without an acknowledgement
        // or a message.
        if (!state || state->catalogue_id != chunk.transfer)
            co_return;
        // Only chunk 0 settles a resume, and it must do so before the assembly sees the chunk,
        // since resume replaces the digests that a completed delta is merged onto.
        if (chunk.index == 0)
            if (auto r = state->resume(chunk); !r)
                refused = r.error();
        if (!refused) {
            if (!state->assembly)
                state->assembly.emplace(state->catalogue_id, 0);
            auto outcome = state->assembly->accept_chunk(chunk);
            if (auto* failed = std::get_if<CatalogueChunkOutcome::Failed>(&outcome.value)) {
                refused = failed->error;
            } else {
                SessionCounters::bump(c.catalogue_compressed_bytes, chunk.payload.size());
                ack = true;
                if (auto* done = std::get_if<CatalogueChunkOutcome::Complete>(&outcome.value))
                    complete = Complete{std::move(done->catalogue), Clock::now() - state->started, chunk.delta,
                                        std::move(state->digests), chunk.expected_world_hash};
            }
        }
        // Success and refusal both end the pending state, so stray later chunks of this transfer
        // fall out at the id check above.
        if (refused || complete)
            state.reset();
    }
    // The acknowledgement means that the assembly took the chunk. It goes out before the merge, so
    // a last chunk can be acknowledged and the merge still fail.
    if (ack)
        (void)co_await m_in.link->send_control_record(qp::CatalogueAck{chunk.transfer, chunk.index});
    if (refused) {
        console("terrain catalogue refused: " + refused->message());
        SessionCounters::bump(c.baseline_transfer_failures);
        co_return;
    }
    if (!complete)
        co_return;
    using Merged = CatalogueCompleteError;
    std::expected<quarn_replica::TransactionResults, Merged> merged;
    {
        std::lock_guard lock(*m_in.replica_mutex);
        if (complete->delta && !complete->base) {
            merged = std::unexpected(Merged{Merged::DeltaWithoutBase{}});
        } else {
            // A full catalogue passes no base, even if digests were at hand; a delta has to have
            // one and was refused above without it.
            auto done = m_in.replica->complete_catalogue(std::move(complete->catalogue.staged),
                                                         complete->delta ? std::move(complete->base) : std::nullopt,
                                                         complete->expected);
            if (done)
                merged = std::move(*done);
            else
                merged = std::unexpected(Merged{Merged::Merge{std::move(done.error())}});
        }
        if (merged) {
            const std::uint64_t ms = whole_ms(complete->waited);
            // A wait of 0 ms is stored as 1, so a completed catalogue never leaves 0 in the
            // counter; the log keeps the measured value.
            c.catalogue_complete_ms.store(ms == 0 ? 1 : ms, std::memory_order_relaxed);
            QUARN_LOG_INFO(kNetLogTarget, "terrain catalogue complete", kv("waited_ms", ms),
                           kv("replayed", merged->size()));
        }
    }
    if (!merged) {
        console("terrain catalogue could not be merged: " + merged.error().message());
        SessionCounters::bump(c.baseline_transfer_failures);
        co_return;
    }
    co_await report_all(std::move(*merged));
}

} // namespace quarn_client::net
