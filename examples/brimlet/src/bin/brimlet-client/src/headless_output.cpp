/*
 * Formats what a headless run prints and chooses its exit code. report_headless_outcome is the way
 * in: a finished run becomes a summary line plus one line per progression response on stdout, and
 * a failed one becomes an error on stderr. A failed late join also gets a stand-alone JSON summary
 * when a path was given, so a reader of that path still finds a result. The line and JSON builders
 * only return strings; writing is kept in print and write_fallback_summary.
 */
#include <brimlet_client/headless_output.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <quarn_core/json_string.hpp>

namespace brimlet_client {
namespace {

using quarn_protocol::ProgressionOutcome;
using quarn_protocol::ProgressionRejection;

std::string_view reason_name(ProgressionRejection reason) {
    switch (reason) {
    case ProgressionRejection::CatalogVersion: return "CatalogVersion";
    case ProgressionRejection::InventoryRevision: return "InventoryRevision";
    case ProgressionRejection::UnknownRecipe: return "UnknownRecipe";
    case ProgressionRejection::ZeroBatch: return "ZeroBatch";
    case ProgressionRejection::InsufficientItems: return "InsufficientItems";
    case ProgressionRejection::Overflow: return "Overflow";
    case ProgressionRejection::Unavailable: return "Unavailable";
    case ProgressionRejection::RetryableCapacity: return "RetryableCapacity";
    }
    // The switch has no default, so a compiler can warn when an enumerator is added. This return
    // covers values outside the listed ones.
    return "Unavailable";
}

std::string two_decimals(double v) {
    // Non-finite values are spelled out here so that the text does not depend on the formatter;
    // 1.5 gives "1.50".
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.2f}", v);
}

void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

std::string outcome_debug(const quarn_protocol::ProgressionOutcome& outcome) {
    if (std::holds_alternative<ProgressionOutcome::Inventory>(outcome.value))
        return "Inventory";
    if (std::holds_alternative<ProgressionOutcome::Crafted>(outcome.value))
        return "Crafted";
    // The last alternative is assumed to be Rejected. Adding a fourth to the variant without a
    // test above would make std::get throw.
    return fmt::format("Rejected({})", reason_name(std::get<ProgressionOutcome::Rejected>(outcome.value).reason));
}

std::string summary_line(const ClientRunReport& r) {
    return fmt::format("brimlet-client: {} applied={} motion={} body_disp={}m body_cut={} repairs={} hash={}",
                       r.result, r.transactions_applied, r.motion_snapshots,
                       two_decimals(r.max_body_displacement_m), r.body_cut_committed ? "true" : "false",
                       r.repair_requests_sent, r.final_world_hash);
}

std::string progression_line(const quarn_protocol::ProgressionResponse& p) {
    // Builds the list by hand: no entries give "[]", and two are joined with ", ". Doubled braces
    // in the format string print as single ones.
    std::string items = "[";
    for (std::size_t i = 0; i < p.inventory.size(); ++i) {
        if (i > 0)
            items += ", ";
        items += fmt::format("InventoryEntry {{ item_id: {}, count: {} }}", p.inventory[i].item_id,
                             p.inventory[i].count);
    }
    items += "]";
    return fmt::format("brimlet-client progression: request={} result={} inventory_revision={} items={}",
                       p.request_id, outcome_debug(p.outcome), p.inventory_revision, items);
}

// Matches the exact result text, so renaming a result elsewhere changes the exit code. An unknown
// text counts as a plain failure, 1.
int exit_code_for_result(std::string_view result) {
    if (result == "passed")
        return 0;
    if (result == "join-failed")
        return 4;
    return 1;
}

std::string fallback_summary_json(std::string_view detail) {
    std::string detail_json;
    quarn_core::append_json_string(detail_json, detail);
    // Each value is already JSON text and is inserted without further quoting, which is why string
    // values carry their own quotes. The fixed entries describe a late join that never connected:
    // late_join is true, result is "join-failed" and the counters are zero. Only detail varies,
    // and it goes through append_json_string first.
    const std::pair<std::string_view, std::string> entries[] = {
        {"baseline_bricks", "0"},
        {"body_cut_committed", "false"},
        {"connected", "false"},
        {"detail", detail_json},
        {"final_world_hash", "\"\""},
        {"late_join", "true"},
        {"late_join_baseline_compressed_bytes", "0"},
        {"late_join_baseline_install_ms", "0"},
        {"late_join_ready_confirmed", "false"},
        {"late_join_ready_ms", "0"},
        {"max_body_displacement_m", "0.0"},
        {"motion_snapshots", "0"},
        {"motion_snapshots_out_of_order", "0"},
        {"repair_requests_sent", "0"},
        {"result", "\"join-failed\""},
        {"transactions_applied", "0"},
        {"transactions_rejected", "0"},
        {"version", "1"},
    };
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : entries) {
        // The separator is written before each entry but the first, so no comma follows the last
        // one.
        if (!first)
            out += ",\n";
        first = false;
        out += fmt::format("  \"{}\": {}", key, value);
    }
    out += "\n}";
    return out;
}

// A failure here is only reported on stderr. Nothing is returned, so the caller's exit code stays
// the same.
void write_fallback_summary(const std::filesystem::path& path, std::string_view detail) {
    std::string text = fallback_summary_json(detail);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        print(stderr, fmt::format("brimlet-client: could not write the fallback summary {}: {}\n",
                                  path.string(), std::strerror(errno)));
        return;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // errno is saved before fclose, which may overwrite it. A close error is taken up only if the
    // write succeeded, so the first failure is the one reported; buffered data may fail to reach
    // the file only at close.
    int write_errno = errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        write_errno = errno;
    }
    if (!ok)
        print(stderr, fmt::format("brimlet-client: could not write the fallback summary {}: {}\n",
                                  path.string(), std::strerror(write_errno)));
}

int report_headless_outcome(const std::expected<ClientRunReport, quarn_client::net::ClientError>& outcome, bool late_join,
                            const std::optional<std::filesystem::path>& summary_json) {
    if (outcome) {
        std::string out = summary_line(*outcome) + "\n";
        for (const auto& p : outcome->progression_responses)
            out += progression_line(p) + "\n";
        // The summary and progression lines go out in one write, then the result text decides the
        // code; a completed run can therefore still return 1 or 4.
        print(stdout, out);
        return exit_code_for_result(outcome->result);
    }
    const std::string text = outcome.error().message();
    print(stderr, fmt::format("brimlet-client: {}\n", text));
    if (!late_join)
        return 1;
    if (summary_json)
        write_fallback_summary(*summary_json, text);
    // The same code that exit_code_for_result gives for "join-failed", so a late join that fails
    // with an error looks the same to the calling process.
    return 4;
}

} // namespace brimlet_client
