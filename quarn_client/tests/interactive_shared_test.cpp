/*
 * Checks a client's shared state block through its public calls: queues filled by a push or set
 * and emptied by a take, cells that accept one value, button bits, the pose's clock and a world
 * reset. Some tests write through the window that interactive_applier_window puts over the block
 * and read the result from the block itself. The journal tests pass in fixed time points and
 * compare whole files byte for byte, so timing and number formatting are part of what is checked.
 * Those tests share a fixture that gives them a folder of their own and collects console lines.
 */
#include <quarn_client/interactive_shared.hpp>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include <quarn_client/net/control_applier.hpp>
#include <quarn_client/net/session.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/predict/predictor.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quarn_client::InteractiveClock;
using quarn_client::InteractiveShared;

// Binary mode keeps the newlines as written, which the byte comparisons need. A file that cannot
// be opened reads as an empty string, so a test that expects "" checks separately that the journal
// is open.
std::string shared_block_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SharedBlockFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The test name and process id keep test processes running side by side out of each
        // other's folders. A process id can come round again, so SetUp also removes whatever an
        // earlier run left under the same name.
        folder = std::filesystem::temp_directory_path() /
                 (std::string("quarn-shared-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                  std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // The callback captures the fixture and appends to its console vector, so whatever receives
    // these settings must not outlive the test. The block in each test is a local and goes before
    // the fixture does.
    quarn_client::JournalSettings settings() {
        return {folder / ".local" / "runs", [this](std::string_view line) { console.emplace_back(line); }};
    }
    std::filesystem::path folder;
    std::vector<std::string> console;
};

quarn_client::predict::ReconcileOutcome shared_block_outcome() {
    quarn_client::predict::ReconcileOutcome o;
    o.tick = 1200;
    o.server_tick_delta = 3;
    o.history_len_before = 12;
    o.records_removed = 4;
    o.records_replayed = 8;
    o.prediction_tick_lead_before = -2;
    o.prediction_tick_lead_after = 8;
    // The two positions differ by (3, 4, 0), so the logged displacement is the root of 9 + 16,
    // exactly 5.
    o.old_state.position = {1.0, 2.0, 3.0};
    o.new_state.position = {4.0, 6.0, 3.0};  // 5 m away
    return o;
}

} // namespace

TEST(InteractiveShared, TheSixtyFifthEventDropsTheOldest) {
    InteractiveShared shared;
    EXPECT_TRUE(shared.take_game_events().empty());
    // The queue holds 64 events. Pushing 1 to 65 pushes out value 1, so index 0 holds 2 and index
    // i holds i + 2. The kind comes from the same number, which shows that both fields of an event
    // move together.
    for (std::uint32_t v = 1; v <= 65; ++v)
        shared.push_game_event(v, static_cast<std::uint16_t>(v % 7));
    const auto events = shared.take_game_events();
    ASSERT_EQ(events.size(), 64u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].value, i + 2);
        EXPECT_EQ(events[i].kind, (i + 2) % 7);
    }
    EXPECT_TRUE(shared.take_game_events().empty());
}

TEST(InteractiveShared, AdminIdsComeFromOneCounterAndClearTheStatus) {
    InteractiveShared first;
    InteractiveShared second;
    first.set_admin_status({7, true, "done"});
    // Ids are compared with the first one taken, not with fixed numbers, because other tests in
    // the process may already have advanced the counter. The second block's request falls between
    // the two of the first, giving a, a + 1 and a + 2.
    const std::uint64_t a = first.push_admin_request({});
    EXPECT_FALSE(first.admin_status());
    const std::uint64_t b = second.push_admin_request({});
    const std::uint64_t c = first.push_admin_request({});
    EXPECT_GE(a, 1u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    // Only the counter is shared: the first block returns its own two requests, and the id between
    // them is absent.
    const auto taken = first.take_admin_requests();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].request_id, a);
    EXPECT_EQ(taken[1].request_id, c);
    EXPECT_TRUE(first.take_admin_requests().empty());
}

// Inventory listings stand for one another; a craft's answer waits beside them until taken.
TEST(InteractiveShared, ACraftAnswerKeepsItsPlaceBesideTheNewestListing) {
    namespace qp = quarn_protocol;
    const auto listing = [](std::uint64_t id) {
        return qp::ProgressionResponse{id, 2, id, {qp::ProgressionOutcome::Inventory{}}, {}};
    };
    const auto made = [](std::uint64_t id) {
        return qp::ProgressionResponse{id, 2, id, {qp::ProgressionOutcome::Crafted{}}, {}};
    };
    // A refusal counts as a craft's answer, not as a listing. With arrivals listing 1, refusal 2,
    // listing 3, the new listing removes listing 1 and goes to the back, leaving 2 and then 3.
    const auto refused = [](std::uint64_t id) {
        const qp::ProgressionOutcome outcome{qp::ProgressionOutcome::Rejected{qp::ProgressionRejection::InsufficientItems}};
        return qp::ProgressionResponse{id, 2, id, outcome, {}};
    };
    struct Case {
        const char* what;
        std::vector<qp::ProgressionResponse> arrivals;
        std::vector<std::uint64_t> taken;
    };
    const Case cases[] = {
        {"listings", {listing(1), listing(2), listing(3)}, {3}},
        {"craft then listing", {made(4), listing(5)}, {4, 5}},
        {"listing, craft, listing", {listing(1), refused(2), listing(3)}, {2, 3}},
        {"two crafts", {made(1), listing(2), made(3), listing(4)}, {1, 3, 4}},
    };
    for (const Case& c : cases) {
        InteractiveShared shared;
        // The block lives on the stack, so the shared pointer gets a deleter that does nothing.
        // The window is declared after the block and is therefore destroyed first.
        auto window = quarn_client::net::interactive_applier_window(
            std::shared_ptr<InteractiveShared>(&shared, [](InteractiveShared*) {}));
        for (const auto& r : c.arrivals)
            window->set_progression_response(r);
        std::vector<std::uint64_t> ids;
        for (const auto& r : shared.take_progression_responses())
            ids.push_back(r.request_id);
        EXPECT_EQ(ids, c.taken) << c.what;
        EXPECT_TRUE(shared.take_progression_responses().empty()) << c.what;
    }
    // Answers past the bound go oldest first.
    InteractiveShared shared;
    // Two answers more than the bound push out ids 1 and 2, so the oldest one kept is 3.
    for (std::uint64_t id = 1; id <= InteractiveShared::kKeptProgressionAnswers + 2; ++id)
        shared.set_progression_response(made(id));
    const auto kept = shared.take_progression_responses();
    ASSERT_EQ(kept.size(), InteractiveShared::kKeptProgressionAnswers);
    EXPECT_EQ(kept.front().request_id, 3u);
}

TEST(InteractiveShared, SetOnceCellsKeepTheFirstValueAndInputStartsLookingNorth) {
    InteractiveShared shared;
    EXPECT_EQ(shared.day_clock().get(), nullptr);
    EXPECT_TRUE(shared.day_clock().set({7200, 60}));
    EXPECT_FALSE(shared.day_clock().set({3600, 1}));
    EXPECT_EQ(shared.day_clock().get()->day_length_s, 7200u);
    auto replica = std::make_shared<quarn_client::net::SharedReplica>(
        quarn_replica::Replica::create(quarn_replica::ReplicaSettings{30, 0.1, 0.1, 60.0, 4096, 30, 4096}));
    EXPECT_TRUE(shared.replica().set(replica));
    // A filled cell refuses even a null pointer, so a later set cannot empty it. The read that
    // follows must still give the first replica.
    EXPECT_FALSE(shared.replica().set(nullptr));
    EXPECT_EQ(*shared.replica().get(), replica);
    EXPECT_TRUE(shared.session().set({0x0000'0005'0000'0002ull, std::nullopt}));
    EXPECT_FALSE(shared.session().set({9, std::nullopt}));
    EXPECT_EQ(shared.session().get()->session_id, 0x0000'0005'0000'0002ull);

    EXPECT_EQ(shared.input().view, (std::array<float, 3>{0, 0, -1}));
    EXPECT_EQ(shared.input().movement, (std::array<float, 3>{0, 0, 0}));
    shared.set_button(1, true);
    shared.set_button(2, true);
    shared.set_button(1, false);
    // Bits 0x1 and 0x2 were set and 0x1 cleared again; adding 0x100 leaves 0x102. The input holds
    // the mask as four bytes with the lowest first, hence 2, 1, 0, 0.
    shared.set_button(0x100, true);
    EXPECT_EQ(shared.input().buttons, (std::array<std::uint8_t, 4>{2, 1, 0, 0}));
    EXPECT_FALSE(shared.latest_pose());
}

TEST(InteractiveShared, ThePoseCarriesTheWorldClockAsObservedTicks) {
    // Milliseconds are tick * 1000 / 60 in whole numbers, rounded down: tick 59 gives 59000 / 60 =
    // 983. The last case is the largest tick whose product with 1000 still fits in 64 bits.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0}, {1, 16}, {59, 983}, {60, 1000}, {61, 1016}, {216000, 3600000},
        {std::numeric_limits<std::uint64_t>::max() / 1000, std::numeric_limits<std::uint64_t>::max() / 1000 * 1000 / 60},
    };
    for (const auto& [tick, ms] : cases) {
        quarn_client::PredictedPlayer pose;
        pose.observed_server_tick = tick;
        EXPECT_EQ(pose.world_clock_ms(), ms) << tick;
    }
}

TEST(InteractiveShared, AWorldResetEmptiesTheSurfacesThenReleasesTheClimateFieldThenRaisesTheEpoch) {
    auto shared = std::make_shared<InteractiveShared>();
    const std::vector<quarn_protocol::ColumnWaterSpan> spans = {{5, 40, 8, 0}};
    auto window = quarn_client::net::interactive_applier_window(shared);
    window->update_water_tile(0, 0, 0, spans, false);
    EXPECT_EQ(shared->with_surfaces([](quarn_replica::ColumnSurfaces& s) { return s.tiles().size(); }), 1u);
    auto field = std::make_shared<const quarn_ecology::living::VegetationVisual>();
    // The weak pointer watches the field without owning it. The test's own reference is moved into
    // the window below, so expiry after the reset proves that the block let go of the last one.
    std::weak_ptr<const quarn_ecology::living::VegetationVisual> watch = field;
    window->set_vegetation_visual(std::move(field));
    EXPECT_FALSE(watch.expired());
    window->push_game_event(3, 4);
    window->set_progression_response({});
    EXPECT_EQ(shared->world_reset_epoch(), 0u);

    window->clear_for_world_reset();
    EXPECT_EQ(shared->with_surfaces([](quarn_replica::ColumnSurfaces& s) { return s.tiles().size(); }), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(shared->world_reset_epoch(), 1u);
    // Events and progression answers queued before the reset survive it; only the water tiles and
    // the vegetation field are dropped.
    EXPECT_EQ(shared->take_game_events().size(), 1u);
    EXPECT_EQ(shared->take_progression_responses().size(), 1u);
    EXPECT_TRUE(shared->take_progression_responses().empty());
}

TEST_F(SharedBlockFolder, CorrectionLinesAreByteExact) {
    const auto t0 = InteractiveClock::time_point{} + 100s;
    auto shared = InteractiveShared::create(settings(), t0);
    ASSERT_TRUE(shared->corrections_journal_open());
    EXPECT_TRUE(console.empty());
    auto o = shared_block_outcome();
    // Times are cut to whole milliseconds after the start: 5.7 ms is written as 5 and 1505.9 ms as
    // 1505. The first line has no earlier correction to measure from, so its interval is null; the
    // second gets 1500.
    shared->log_correction(o, t0 + 5ms + 700us);
    o.comparison = quarn_client::predict::ReconcileComparison{17, 0.1234567, std::numeric_limits<double>::quiet_NaN(),
                                                              -std::numeric_limits<double>::infinity(), true};
    // JSON has no NaN or infinity, so such values are written as null. A NaN in one coordinate
    // makes the whole displacement null, while the finite error beside it keeps six decimals.
    o.new_state.position = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
    shared->log_correction(o, t0 + 1505ms + 900us);
    // Each line is in the file as soon as the call returns.
    EXPECT_EQ(shared_block_read(folder / ".local/runs/interactive-corrections.jsonl"),
              "{\"tick\":1200,\"wall_ms\":5,\"snapshot_interval_ms\":null,\"server_tick_delta\":3,"
              "\"prediction_tick_lead_before\":-2,\"prediction_tick_lead_after\":8,\"history_len_before\":12,"
              "\"records_removed\":4,\"records_replayed\":8,\"displacement_m\":5.000000,\"comparison\":null}\n"
              "{\"tick\":1200,\"wall_ms\":1505,\"snapshot_interval_ms\":1500,\"server_tick_delta\":3,"
              "\"prediction_tick_lead_before\":-2,\"prediction_tick_lead_after\":8,\"history_len_before\":12,"
              "\"records_removed\":4,\"records_replayed\":8,\"displacement_m\":null,\"comparison\":{\"seq\":17,"
              "\"error_m\":0.123457,\"vertical_m\":null,\"horizontal_m\":null,\"idle\":true}}\n");
}

TEST_F(SharedBlockFolder, FrameLinesWriteNullWithoutAnUploadAndTruncateAnOldJournal) {
    std::filesystem::create_directories(folder / ".local/runs");
    // The temporary stream closes at the end of this statement, so the old text is in the file
    // before the journal opens it.
    std::ofstream(folder / ".local/runs/interactive-frames.jsonl") << "an earlier run\n";
    const auto t0 = InteractiveClock::time_point{} + 100s;
    auto shared = InteractiveShared::create(settings(), t0);
    ASSERT_TRUE(shared->frames_journal_open());
    EXPECT_EQ(shared_block_read(folder / ".local/runs/interactive-frames.jsonl"), "");
    // As a float, 1.0005 lies slightly below that value and so prints as 1.000 at three decimals,
    // while 16.6666 rounds up to 16.667.
    shared->log_frame(16.6666f, std::nullopt, std::nullopt, 0.25f, 1.0005f, 2.0f, t0 + 2s);
    shared->log_frame(8.0f, 0.5f, 4096u, 0.0f, 0.125f, std::numeric_limits<float>::infinity(), t0 + 3s + 999us);
    EXPECT_EQ(shared_block_read(folder / ".local/runs/interactive-frames.jsonl"),
              "{\"wall_ms\":2000,\"total_ms\":16.667,\"buffer_upload_ms\":null,\"instance_count\":null,"
              "\"acquire_ms\":0.250,\"submit_ms\":1.000,\"present_ms\":2.000}\n"
              "{\"wall_ms\":3000,\"total_ms\":8.000,\"buffer_upload_ms\":0.500,\"instance_count\":4096,"
              "\"acquire_ms\":0.000,\"submit_ms\":0.125,\"present_ms\":null}\n");
}

// A folder that cannot be made and a file that cannot be opened are told apart, each with the
// system's text.
TEST_F(SharedBlockFolder, JournalCreationSaysWhichStepTheSystemRefused) {
    using quarn_client::Journal;
    using quarn_client::JournalError;
    // A plain file in the path makes creating the folder below it fail. The path "taken" gets past
    // that step because its parent exists, and fails on opening since it is itself a folder.
    std::ofstream(folder / "plain") << "a plain file";
    std::filesystem::create_directories(folder / "taken");
    const struct {
        std::filesystem::path path;
        JournalError error;
        const char* message;
    } cases[] = {
        {folder / "plain" / "runs" / "a.jsonl",
         JournalError{JournalError::Folder{std::make_error_code(std::errc::not_a_directory)}}, "Not a directory"},
        {folder / "taken", JournalError{JournalError::Open{EISDIR}}, "Is a directory"},
    };
    for (const auto& c : cases) {
        auto journal = Journal::create(c.path, InteractiveClock::time_point{});
        ASSERT_FALSE(journal) << c.path;
        EXPECT_EQ(journal.error(), c.error) << c.path;
        EXPECT_EQ(journal.error().message(), c.message) << c.path;
    }
}

TEST_F(SharedBlockFolder, JournalsThatCannotBeCreatedAreAbsentAndTheRunGoesOn) {
    // With a plain file where the journals' parent folder belongs, both journals fail, and each
    // reports one console line, corrections first.
    std::ofstream(folder / ".local") << "a plain file";
    auto shared = InteractiveShared::create(settings());
    EXPECT_FALSE(shared->corrections_journal_open());
    EXPECT_FALSE(shared->frames_journal_open());
    const std::string runs = (folder / ".local" / "runs").string();
    ASSERT_EQ(console.size(), 2u);
    EXPECT_TRUE(console[0].starts_with("quarn-interactive: could not create " + runs +
                                       "/interactive-corrections.jsonl ("))
        << console[0];
    EXPECT_TRUE(console[0].ends_with("); per-event correction logging is disabled for this session")) << console[0];
    EXPECT_TRUE(console[1].starts_with("quarn-interactive: could not create " + runs + "/interactive-frames.jsonl ("))
        << console[1];
    EXPECT_TRUE(console[1].ends_with("); per-frame timing logging is disabled for this session")) << console[1];
    // Logging without a journal must simply return, and the queues must go on working.
    shared->log_correction(shared_block_outcome());
    shared->log_frame(1, std::nullopt, std::nullopt, 1, 1, 1);
    shared->push_game_event(1, 1);
    EXPECT_EQ(shared->take_game_events().size(), 1u);
}
