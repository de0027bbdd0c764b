/*
 * Pins the exact text and exit codes that the headless mode gives to its callers. Most cases build
 * a report or response by hand, pass it to one formatting function and compare the whole string,
 * so a change in spacing, field order or number format fails here. The last case goes through the
 * file system instead, checking that the fallback summary replaces an older file and that a failed
 * write is reported on stderr.
 */
#include <brimlet_client/headless_output.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

using namespace brimlet_client;
namespace qp = quarn_protocol;

namespace {

// Only the result and the displacement vary; the other fields are constants that reappear in the
// expected lines, so changing one here means changing those strings too.
ClientRunReport report(std::string result, double disp) {
    ClientRunReport r;
    r.result = std::move(result);
    r.transactions_applied = 3;
    r.motion_snapshots = 250;
    r.max_body_displacement_m = disp;
    r.body_cut_committed = false;
    r.repair_requests_sent = 0;
    r.final_world_hash = "ab12";
    return r;
}

TEST(HeadlessOutput, SummaryLine) {
    EXPECT_EQ(summary_line(report("passed", 0.0)),
              "brimlet-client: passed applied=3 motion=250 body_disp=0.00m body_cut=false repairs=0 hash=ab12");
    auto r = report("failed", 2.5);
    r.body_cut_committed = true;
    // The largest 64-bit unsigned value, which a signed or narrower conversion would print
    // differently.
    r.repair_requests_sent = 18446744073709551615u;
    EXPECT_EQ(summary_line(r),
              "brimlet-client: failed applied=3 motion=250 body_disp=2.50m body_cut=true "
              "repairs=18446744073709551615 hash=ab12");
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    EXPECT_NE(summary_line(report("passed", 1.005)).find("body_disp=1.00m"), std::string::npos);
    EXPECT_NE(summary_line(report("passed", 12.345678)).find("body_disp=12.35m"), std::string::npos);
}

TEST(HeadlessOutput, ProgressionLines) {
    qp::ProgressionResponse inv;
    // Too large for a double to hold exactly: a detour through one would end in 000 instead of
    // 001.
    inv.request_id = 1700000000000000001u;
    inv.inventory_revision = 4;
    inv.outcome.value = qp::ProgressionOutcome::Inventory{};
    inv.inventory = {{1, 4}, {3, 12}};
    EXPECT_EQ(progression_line(inv),
              "brimlet-client progression: request=1700000000000000001 result=Inventory inventory_revision=4 "
              "items=[InventoryEntry { item_id: 1, count: 4 }, InventoryEntry { item_id: 3, count: 12 }]");
    qp::ProgressionResponse rej;
    rej.request_id = 9;
    rej.inventory_revision = 0;
    rej.outcome.value = qp::ProgressionOutcome::Rejected{qp::ProgressionRejection::UnknownRecipe};
    EXPECT_EQ(progression_line(rej),
              "brimlet-client progression: request=9 result=Rejected(UnknownRecipe) inventory_revision=0 items=[]");
    qp::ProgressionOutcome crafted;
    crafted.value = qp::ProgressionOutcome::Crafted{};
    EXPECT_EQ(outcome_debug(crafted), "Crafted");
}

// Matching is exact and case-sensitive, so "Passed" and an empty result get the general failure
// code 1.
TEST(HeadlessOutput, ExitCodes) {
    EXPECT_EQ(exit_code_for_result("passed"), 0);
    EXPECT_EQ(exit_code_for_result("join-failed"), 4);
    EXPECT_EQ(exit_code_for_result("failed"), 1);
    EXPECT_EQ(exit_code_for_result("Passed"), 1);
    EXPECT_EQ(exit_code_for_result(""), 1);
}

TEST(HeadlessOutput, FallbackSummaryBytes) {
    // Keys are in alphabetical order, the displacement keeps its ".0" while the counters are plain
    // integers, and no newline follows the closing brace. In the detail, the quotes, the newline
    // and the control byte are escaped, but the slash is not.
    const std::string expected =
        "{\n"
        "  \"baseline_bricks\": 0,\n"
        "  \"body_cut_committed\": false,\n"
        "  \"connected\": false,\n"
        "  \"detail\": \"network session failed: \\\"x\\\"\\n\\u0001/\",\n"
        "  \"final_world_hash\": \"\",\n"
        "  \"late_join\": true,\n"
        "  \"late_join_baseline_compressed_bytes\": 0,\n"
        "  \"late_join_baseline_install_ms\": 0,\n"
        "  \"late_join_ready_confirmed\": false,\n"
        "  \"late_join_ready_ms\": 0,\n"
        "  \"max_body_displacement_m\": 0.0,\n"
        "  \"motion_snapshots\": 0,\n"
        "  \"motion_snapshots_out_of_order\": 0,\n"
        "  \"repair_requests_sent\": 0,\n"
        "  \"result\": \"join-failed\",\n"
        "  \"transactions_applied\": 0,\n"
        "  \"transactions_rejected\": 0,\n"
        "  \"version\": 1\n"
        "}";
    EXPECT_EQ(fallback_summary_json("network session failed: \"x\"\n\x01/"), expected);
}

TEST(HeadlessOutput, FallbackWriteReplacesAndReportsFailure) {
    auto dir = std::filesystem::temp_directory_path() / "brimlet-fallback-test";
    std::filesystem::create_directories(dir);
    auto path = dir / "summary.json";
    // Longer than the summary, so any old bytes left behind would show up in the comparison. The
    // temporary stream closes at the end of the statement, before the summary is written.
    std::ofstream(path) << std::string(5000, 'x');
    write_fallback_summary(path, "late join refused");
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), fallback_summary_json("late join refused"));

    testing::internal::CaptureStderr();
    // The parent directory doesn't exist. The call must return normally, leave the directory
    // uncreated and print its message.
    write_fallback_summary(dir / "missing" / "summary.json", "x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_NE(err.find("could not write the fallback summary"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

} // namespace
