/*
 * Pins how a client run is counted, judged and written out. Values gathered in SessionCounters,
 * which several threads may raise at once, go into a ClientRunReport through take_counters; other
 * fields are set on the report directly, and to_json turns it into text that is compared byte for
 * byte and key by key. Beside that path, result_word is checked on plain inputs, and the tick
 * notifier with a coroutine that waits while a thread raises the tick.
 */
#include <quarn_client/net/run_report.hpp>

#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <quarn_net/async.hpp>

#include "net_runtime.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;

namespace {

// Each row starts from a default ResultInputs and names only the fields it changes, so it shows
// which input decides. With a predictor the movement ticks count and applied transactions do not:
// 3 applied with 0 ticks is still failed. Hovering after the floor went overrides both. The
// exhaustion reason matters for a late join alone and must match exactly.
TEST(RunReport, ResultWord) {
    struct Case {
        const char* name;
        qn::ResultInputs in;
        std::string_view word;
    };
    const Case cases[] = {
        {"no predictor, nothing applied", {}, "failed"},
        {"no predictor, one applied", {.transactions_applied = 1}, "passed"},
        {"predictor that moved", {.predictor_present = true, .movement_ticks = 5}, "passed"},
        {"predictor without ticks", {.predictor_present = true, .transactions_applied = 3},
         "failed"},
        {"hovered after the floor went",
         {.predictor_present = true, .movement_ticks = 5, .hovered_after_floor_removal = true,
          .transactions_applied = 1},
         "failed"},
        {"late join caught up by its baseline", {.late_join = true, .baseline_bricks = 4}, "passed"},
        {"late join with nothing", {.late_join = true}, "failed"},
        {"late join exhausted despite progress",
         {.transactions_applied = 2, .late_join = true, .goodbye_reason = "catch-up exhausted"},
         "join-failed"},
        {"same reason without late join",
         {.transactions_applied = 2, .goodbye_reason = "catch-up exhausted"}, "passed"},
        {"a longer reason is not the exhaustion",
         {.late_join = true, .goodbye_reason = "catch-up exhausted ", .baseline_bricks = 1},
         "passed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::result_word(c.in), c.word) << c.name;
}

TEST(RunReport, CountersKeepNewestReasonsAndMaximumTick) {
    qn::SessionCounters c;
    // Ten reasons go into a list that keeps eight, so r0 and r1, the oldest, are dropped and r2
    // becomes the front.
    for (int i = 0; i < 10; ++i)
        c.push_reject_reason("r" + std::to_string(i));
    const auto reasons = c.reject_reasons();
    ASSERT_EQ(reasons.size(), 8u);
    EXPECT_EQ(reasons.front(), "r2");
    EXPECT_EQ(reasons.back(), "r9");

    std::vector<std::thread> threads;
    // The four threads share out the ticks 0 to 39999 by remainder: thread 3 ends on 9999 * 4 + 3
    // = 39999. Lower ticks keep arriving beside higher ones, so observe_tick must keep the maximum
    // under concurrent calls; a plain store would leave whichever tick was written last.
    for (std::uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            for (std::uint64_t k = 0; k < 10000; ++k)
                c.observe_tick(k * 4 + t);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.last_server_tick.load(), 39999u);

    // One below the maximum, so adding 5 must stop at the maximum; plain unsigned addition would
    // wrap round to 3.
    c.actions_sent = std::numeric_limits<std::uint64_t>::max() - 1;
    qn::SessionCounters::bump(c.actions_sent, 5);
    EXPECT_EQ(c.actions_sent.load(), std::numeric_limits<std::uint64_t>::max());

    // Settling an id succeeds once: the first call for 4 answers true and the repeat false, so one
    // scripted action cannot be settled twice.
    c.set_scripted_ids({4, 5});
    EXPECT_TRUE(c.settle_scripted_id(4));
    EXPECT_FALSE(c.settle_scripted_id(4));
}

// A task awaiting a tick is woken by the rise that reaches it; a tick that is no rise wakes no one.
TEST(RunReport, TickNotifierWakesOnEachRise) {
    qn::SessionCounters c;
    c.observe_tick(10);
    const std::uint64_t before = c.tick_notifier().generation();
    c.observe_tick(10);
    c.observe_tick(3);
    EXPECT_EQ(c.tick_notifier().generation(), before);

    quarn_client_test::NetRuntime rt(2);
    // The counters come in as a parameter, not a capture: a coroutine copies its parameters into
    // its frame, while captures would stay in the temporary lambda, which is gone once this
    // statement ends.
    auto reached = rt.spawn([](qn::SessionCounters* counters) -> asio::awaitable<std::uint64_t> {
        for (;;) {
            // The generation is read before the tick. A rise that lands after this read has
            // changed the generation by the time of the wait, so it is not missed; with the two
            // reads swapped, a rise between them could go unnoticed and leave the task asleep.
            const std::uint64_t seen = counters->tick_notifier().generation();
            if (const std::uint64_t tick = counters->last_server_tick.load(); tick >= 40)
                co_return tick;
            if (!co_await counters->tick_notifier().wait(seen))
                co_return 0;
        }
    }(&c));
    std::thread raiser([&c] {
        // Ticks 11 to 40 are 30 separate rises, hence the generation of before + 30 at the end.
        // The task itself may wake fewer times and still returns 40, the first tick that satisfies
        // it.
        for (std::uint64_t tick = 11; tick <= 40; ++tick) {
            c.observe_tick(tick);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    raiser.join();
    // The bounded wait turns a lost wake-up into a failure here, since get() on a future that
    // never becomes ready would block for good.
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reached.get(), 40u);
    EXPECT_EQ(c.tick_notifier().generation(), before + 30);
}

// The whole report of a small run, byte for byte.
TEST(RunReport, WholeReportText) {
    qn::SessionCounters c;
    c.transactions_applied = 3;
    c.last_server_tick = 120;
    c.push_reject_reason("throttled: 9");
    qn::ClientRunReport r;
    // Only the three values set on c arrive this way; what follows is written on the report
    // itself.
    r.take_counters(c);
    r.result = "passed";
    r.final_world_hash = std::string(64, 'a');
    r.total_solid_cells = 4096;
    r.body_count = 1;
    r.creature_max_displacement_m = 0.5;
    // JSON has no NaN, so this value must come out as null, beside the finite 0.5 of the creature
    // figure.
    r.max_body_displacement_m = std::numeric_limits<double>::quiet_NaN();
    qp::ProgressionResponse pr;
    pr.request_id = 7;
    pr.catalog_version = 1;
    pr.inventory_revision = 2;
    pr.outcome.value = qp::ProgressionOutcome::Crafted{};
    pr.inventory = {{5, 2}};
    r.progression_responses = {pr};
    qp::AdminStatus as;
    as.request_id = 1;
    as.accepted = true;
    as.message = "ok";
    r.admin_statuses = {as};

    // Fields left alone appear with their defaults, and there is no line break after the closing
    // brace. The keys for the movement and its trace are absent because neither optional is set,
    // while the single reject reason brings its own key at the end.
    const char* expected = R"({
  "scripted_actions_committed": 0,
  "version": 5,
  "result": "passed",
  "connected": true,
  "transactions_applied": 3,
  "repair_requests_sent": 0,
  "transactions_rejected": 0,
  "motion_snapshots": 0,
  "motion_snapshots_out_of_order": 0,
  "actions_sent": 0,
  "progression_responses": [
    {
      "request_id": 7,
      "catalog_version": 1,
      "inventory_revision": 2,
      "outcome": "Crafted",
      "inventory": [
        {
          "item_id": 5,
          "count": 2
        }
      ]
    }
  ],
  "last_server_tick": 120,
  "final_world_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "total_solid_cells": 4096,
  "body_count": 1,
  "late_join": false,
  "baseline_bricks": 0,
  "initial_terrain_resident_bricks": 0,
  "initial_terrain_digest_bricks": 0,
  "repairs_applied": 0,
  "vegetation_keyframes_received": 0,
  "vegetation_plants_received": 0,
  "vegetation_season_received": 0,
  "water_keyframes_received": 0,
  "water_delta_frames_received": 0,
  "water_regions_received": 0,
  "water_frame_seq": 0,
  "water_keyframe_errors": 0,
  "weather_snapshots_received": 0,
  "world_resets_installed": 0,
  "creatures_replicated": 0,
  "creature_motion_entries": 0,
  "creature_max_displacement_m": 0.5,
  "admin_statuses": [
    {
      "request_id": 1,
      "accepted": true,
      "message": "ok"
    }
  ],
  "max_body_displacement_m": null,
  "body_cut_committed": false,
  "client_residency_evictions": 0,
  "client_residency_reloads_requested": 0,
  "client_residency_reloads_completed": 0,
  "client_residency_budget_miss_steps": 0,
  "client_residency_admission_deferred_total": 0,
  "client_residency_evicted_transaction_gaps": 0,
  "late_join_baseline_compressed_bytes": 0,
  "catalogue_complete_ms": 0,
  "catalogue_compressed_bytes": 0,
  "catalogue_pending_at_end": false,
  "held_repair_transactions_at_end": 0,
  "held_bulk_split_transactions_at_end": 0,
  "held_catalogue_transactions_at_end": 0,
  "late_join_baseline_install_ms": 0,
  "late_join_ready_ms": 0,
  "late_join_ready_confirmed": false,
  "baseline_transfer_failures": 0,
  "action_requests_rejected": 0,
  "action_reject_reasons": [
    "throttled: 9"
  ]
})";
    EXPECT_EQ(r.to_json(), expected);

    // No reasons: the key is absent; a movement trace nests one level down.
    r.action_reject_reasons.clear();
    r.movement_trace = qn::MovementTrace{};
    // speed_m_s is a float: the expected 0.1 requires its shortest float form, as widening 0.1f to
    // double would print 0.10000000149011612.
    r.movement_trace->body_jumps.push_back({.wall_ms = 9, .entity = 2, .snapshot_tick = 3,
                                            .extrapolation_error_m = 0.25, .speed_m_s = 0.1f});
    const std::string text = r.to_json();
    EXPECT_EQ(text.find("action_reject_reasons"), std::string::npos);
    // The closing quote in the pattern matters: it keeps the search from matching movement_trace,
    // which is present.
    EXPECT_EQ(text.find("\"movement\""), std::string::npos);
    EXPECT_NE(text.find("  \"movement_trace\": {\n    \"reconciles\": [],\n"
                        "    \"input_changes\": [],\n    \"ticks\": [],\n"
                        "    \"body_jumps\": [\n      {\n        \"wall_ms\": 9,\n"
                        "        \"entity\": 2,\n        \"snapshot_tick\": 3,\n"
                        "        \"extrapolation_error_m\": 0.25,\n"
                        "        \"speed_m_s\": 0.1\n      }\n    ]\n  },\n"),
              std::string::npos)
        << text;
}

// Every key the summary may hold, in the order the file writes them; three of them only when
// their value exists.
constexpr std::string_view kSummaryKeys[] = {
    "scripted_actions_committed", "version", "result", "connected", "transactions_applied", "repair_requests_sent",
    "transactions_rejected", "motion_snapshots", "motion_snapshots_out_of_order", "actions_sent",
    "progression_responses", "last_server_tick", "final_world_hash", "total_solid_cells", "body_count", "late_join",
    "baseline_bricks", "initial_terrain_resident_bricks", "initial_terrain_digest_bricks", "repairs_applied",
    "vegetation_keyframes_received", "vegetation_plants_received", "vegetation_season_received",
    "water_keyframes_received", "water_delta_frames_received", "water_regions_received", "water_frame_seq",
    "water_keyframe_errors", "weather_snapshots_received", "world_resets_installed", "creatures_replicated",
    "creature_motion_entries", "creature_max_displacement_m", "admin_statuses", "max_body_displacement_m",
    "body_cut_committed", "movement", "movement_trace", "client_residency_evictions",
    "client_residency_reloads_requested", "client_residency_reloads_completed",
    "client_residency_budget_miss_steps", "client_residency_admission_deferred_total",
    "client_residency_evicted_transaction_gaps", "late_join_baseline_compressed_bytes", "catalogue_complete_ms",
    "catalogue_compressed_bytes", "catalogue_pending_at_end", "held_repair_transactions_at_end",
    "held_bulk_split_transactions_at_end", "held_catalogue_transactions_at_end", "late_join_baseline_install_ms",
    "late_join_ready_ms", "late_join_ready_confirmed", "baseline_transfer_failures", "action_requests_rejected",
    "action_reject_reasons",
};
// Ties the list to 57 entries, so adding or removing a key here without updating the count fails
// to compile. 54 of them are unconditional.
static_assert(std::size(kSummaryKeys) == 57);

TEST(RunReport, SummaryKeysComeInTheirFixedOrder) {
    struct Case {
        const char* what;
        bool movement, trace, rejected;
    };
    for (const Case c : {Case{"every optional key", true, true, true}, Case{"none of them", false, false, false},
                         Case{"a trace before any prediction", false, true, false}}) {
        qn::ClientRunReport r;
        if (c.movement)
            r.movement = qn::PredictionSummary{};
        if (c.trace)
            r.movement_trace = qn::MovementTrace{};
        if (c.rejected)
            r.action_reject_reasons = {"throttled: 9"};
        std::vector<std::string> expected;
        for (const std::string_view key : kSummaryKeys)
            if ((key != "movement" || c.movement) && (key != "movement_trace" || c.trace) &&
                (key != "action_reject_reasons" || c.rejected))
                expected.emplace_back(key);
        // ordered_json keeps the keys as they stand in the text; the default nlohmann::json sorts
        // them, and the order check would then prove nothing.
        const auto summary = nlohmann::ordered_json::parse(r.to_json());
        std::vector<std::string> written;
        for (const auto& [key, value] : summary.items())
            written.push_back(key);
        EXPECT_EQ(written, expected) << c.what;
    }
}

} // namespace
