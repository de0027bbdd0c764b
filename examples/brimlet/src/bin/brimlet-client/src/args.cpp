/*
 * Turns the command line into an Args value, or into a ParseExit with an exit code and the text to
 * print. Args::parse hands the arguments to parse_args, which first runs pre_scan for forms that
 * CLI11 would accept, then lets a Command built from the option table store the values as plain
 * text in RawValues. A Converter reads those texts into typed fields and keeps the first error it
 * meets; Args come back only when there is none. The order matters: pre_scan has to see the
 * arguments as typed, before parse_args rewrites and reverses them for CLI11.
 */
#include <brimlet_client/args.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "option_table.hpp"
#include <quarn_core/utf8.hpp>

namespace brimlet_client {
namespace {

using detail::kOptions;
using detail::Opt;
using detail::OptionKind;

// What CLI11 fills in, indexed by the option's place in kOptions. Of the first three arrays an
// option uses only the one for its kind. Values stay text so that the Converter can word syntax
// and range errors itself.
struct RawValues {
    std::array<bool, detail::kOptionCount> flags{};
    std::array<std::string, detail::kOptionCount> singles;
    std::array<std::vector<std::string>, detail::kOptionCount> repeats;
    std::array<CLI::Option*, detail::kOptionCount> options{};
};

// The form in which error messages name an option: with its value name when the table gives one,
// otherwise the bare long name.
std::string option_label(Opt o) {
    const auto& decl = kOptions[o];
    if (decl.value_name.empty())
        return fmt::format("--{}", decl.long_name);
    return fmt::format("--{} <{}>", decl.long_name, decl.value_name);
}

std::string usage_line(std::string_view program) {
    return fmt::format("Usage: {} [OPTIONS]", program);
}

// Code 2 marks a usage error, against 0 for help. Only the error text is filled, so nothing goes
// to stdout.
ParseExit usage_error(std::string_view program, std::string_view message) {
    return ParseExit{2, "",
                     fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                 message, usage_line(program))};
}

// Holds the parser so help_text and parse_args share one declaration.
struct Command {
    // CLI11 keeps references into raw and writes through them during the parse, so both members
    // have to stay at the same address while app is in use.
    CLI::App app;
    RawValues raw;

    // Declares the options in table order, so option i fills slot i of raw. The Opt values must
    // therefore equal the positions in kOptions.
    explicit Command(std::string_view program) : app(std::string(detail::kCommandAbout), std::string(program)) {
        app.set_help_flag("-h,--help", "Print help");
        app.footer("GPU back end: Vulkan is the only one. QUARN_GPU_BACKEND is read only by --ecology-capture, which "
                   "renders without a window: unset or \"vulkan\" selects Vulkan, any other value fails with \"no "
                   "compatible GPU adapter is available\". The windows and --offline use Vulkan whatever it holds.");
        app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        for (std::size_t i = 0; i < detail::kOptionCount; ++i) {
            const auto& decl = kOptions[i];
            std::string name = "--" + std::string(decl.long_name);
            std::string help(decl.help);
            CLI::Option* opt = nullptr;
            switch (decl.kind) {
            case OptionKind::Flag:
                opt = app.add_flag(name, raw.flags[i], help);
                // A flag given twice is an error instead of being quietly accepted.
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                break;
            case OptionKind::Single:
                opt = app.add_option(name, raw.singles[i], help);
                opt->type_name(std::string(decl.value_name));
                opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
                // This sets only the text shown in the help. When the option is absent its slot in
                // raw.singles stays empty, and Converter::text_of supplies the default.
                if (decl.default_text)
                    opt->default_str(std::string(*decl.default_text));
                break;
            case OptionKind::Repeat:
                opt = app.add_option(name, raw.repeats[i], help);
                opt->type_name(std::string(decl.value_name));
                // Limits each occurrence to one value; a vector option would otherwise also take
                // the plain arguments that follow. TakeAll then gathers the values of repeated
                // occurrences.
                opt->allow_extra_args(false);
                opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                break;
            }
            raw.options[i] = opt;
        }
        // Done after the loop because both options of a pair have to exist first. CLI11 makes an
        // exclusion mutual, so the order on the command line does not matter. The three options in
        // the list do not exclude one another here.
        auto* demo = raw.options[Opt::kEcologyDemo];
        auto* capture = raw.options[Opt::kEcologyCapture];
        for (auto o : {Opt::kOffline, Opt::kConnect, Opt::kInteractive}) {
            demo->excludes(raw.options[o]);
            capture->excludes(raw.options[o]);
        }
        capture->excludes(demo);
    }
};

// Matches the whole long name, without its dashes. An abbreviation is not found and gives a null
// pointer.
const detail::OptionDecl* find_long(std::string_view name) {
    for (const auto& decl : kOptions)
        if (decl.long_name == name)
            return &decl;
    return nullptr;
}

// CLI11 takes any next argument as a value and accepts "--flag=true"; the command line of this
// program refuses both, so a value that looks like an option is never swallowed by accident.
std::optional<std::string> pre_scan(std::span<const std::string> args) {
    // Index 0 is the program name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // What follows a bare "--" is positional, so the scan stops there.
        if (arg == "--")
            break;
        if (!arg.starts_with("--"))
            continue;
        std::string_view body = arg.substr(2);
        std::size_t eq = body.find('=');
        // Without an '=' eq is npos and substr gives the whole body, so "name=5" and "name" both
        // yield "name".
        std::string_view name = body.substr(0, eq);
        const auto* decl = find_long(name);
        // Unknown names are left for CLI11 to report.
        if (!decl)
            continue;
        if (decl->kind == OptionKind::Flag) {
            if (eq != std::string_view::npos)
                return fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                   body.substr(eq + 1), name);
            continue;
        }
        // The value is attached, so the next argument does not belong to this option. This is also
        // the way to pass a value with a leading dash, as in "--name=-5".
        if (eq != std::string_view::npos)
            continue;
        if (i + 1 < args.size()) {
            std::string_view next = args[i + 1];
            // A lone "-" is one character long and still counts as a value, while "-5" and
            // "--other" are refused. A value missing at the very end of the line is left to CLI11.
            if (next.size() > 1 && next.front() == '-')
                return fmt::format("a value is required for '--{} <{}>' but none was supplied",
                                   name, decl->value_name);
            ++i;
        }
    }
    return std::nullopt;
}

// Words the failure of a number that a reader has already refused, so text made only of digits can
// mean just one thing: out of range. For 64 bits "18446744073709551616" is too large. "-5" is an
// invalid digit unless negatives are allowed, and so is a lone sign.
std::string int_reason(std::string_view text, bool allow_negative) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || (allow_negative && digits.front() == '-'))) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (text.empty())
        return "cannot parse integer from empty string";
    bool all_digits = !digits.empty();
    for (char c : digits)
        all_digits = all_digits && c >= '0' && c <= '9';
    if (!all_digits)
        return "invalid digit found in string";
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

// Reads RawValues on request and holds the first error. parse_args carries on with the remaining
// options after a failure, so it must look at error before it returns the result. The raw values
// are only referred to and have to outlive this object.
struct Converter {
    const RawValues& raw;
    std::optional<std::string> error;

    // Counts occurrences instead of testing for empty text, so "--name=" is a given empty value
    // and does not fall back to the default.
    bool given(Opt o) const { return raw.options[o]->count() > 0; }

    // The given value, or the default text read through the same reader.
    std::optional<std::string> text_of(Opt o) const {
        if (given(o))
            return raw.singles[o];
        if (kOptions[o].default_text)
            return std::string(*kOptions[o].default_text);
        return std::nullopt;
    }

    // Later errors are dropped, so the message shown belongs to the first bad option in the
    // conversion order of parse_args, not in the order typed.
    void fail(Opt o, std::string_view value, std::string_view reason) {
        if (!error)
            error = fmt::format("invalid value '{}' for '{}': {}", value, option_label(o), reason);
    }

    // Unlike fail(), the message leaves the value out, since its bytes are not valid text.
    bool utf8_ok(Opt o, std::string_view value) {
        if (quarn_core::is_valid_utf8(value))
            return true;
        if (!error)
            error = fmt::format("invalid UTF-8 was detected in the value of '{}'", option_label(o));
        return false;
    }

    // Runs a reader that gives either a T or an error with a message(). The UTF-8 test comes first
    // because fail() quotes the value.
    template <class T, class Read>
    std::optional<T> typed(Opt o, std::string_view value, Read read) {
        if (!utf8_ok(o, value))
            return std::nullopt;
        auto result = read(value);
        if (!result) {
            fail(o, value, result.error().message());
            return std::nullopt;
        }
        return *result;
    }

    std::optional<std::uint64_t> u64(Opt o, std::string_view value) {
        auto v = parse_unsigned(value, 64);
        if (!v)
            fail(o, value, int_reason(value, false));
        return v;
    }

    // Takes the bytes as they are, without a UTF-8 test, because POSIX file names need not be
    // valid UTF-8.
    std::optional<std::filesystem::path> opt_path(Opt o) {
        auto t = text_of(o);
        if (!t)
            return std::nullopt;
        return std::filesystem::path(*t);
    }

    // An empty result means either absent without a default or invalid; only error tells the two
    // apart.
    std::optional<std::string> text(Opt o) {
        auto t = text_of(o);
        if (t && !utf8_ok(o, *t))
            return std::nullopt;
        return t;
    }
};

} // namespace

// Accepts a dotted IPv4 address with a port, or a bracketed IPv6 address with a port and an
// optional numeric scope, as in "[::1%2]:80". No lookup is made, so host names are refused. The
// result is filled only if host, scope and port all pass.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    SocketAddr addr;
    std::string_view host, port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // A ':' must follow the bracket at once, and the size test comes first to keep text[close
        // + 1] in range. In "[::1]:80" close is 4, the host is "::1" and the port text starts at
        // 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        addr.v6 = true;
        auto pct = host.find('%');
        if (pct != std::string_view::npos) {
            auto scope = parse_unsigned(host.substr(pct + 1), 32);
            // Like the port below, the scope takes no plus sign.
            if (!scope || host[pct + 1] == '+')
                return std::nullopt;
            addr.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, pct);
        }
    } else {
        // The last colon splits host and port. In "::1:80" the host becomes "::1", which the
        // digits-and-dots test further down refuses, so IPv6 needs its brackets.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // The sign is refused before the number is read, so "+80" is no port. The 16-bit width then
    // limits the port to 65535.
    if (port_text.empty() || port_text.front() == '+')
        return std::nullopt;
    auto port = parse_unsigned(port_text, 16);
    if (!port)
        return std::nullopt;
    addr.port = static_cast<std::uint16_t>(*port);
    // inet_pton needs a terminated string, which a view into the text does not give.
    std::string host_owned(host);
    if (addr.v6) {
        if (inet_pton(AF_INET6, host_owned.c_str(), addr.address.data()) != 1)
            return std::nullopt;
    } else {
        if (host_owned.find_first_not_of("0123456789.") != std::string::npos)
            return std::nullopt;
        if (inet_pton(AF_INET, host_owned.c_str(), addr.address.data()) != 1)
            return std::nullopt;
    }
    return addr;
}

// Writes the form that parse_socket_addr reads. The buffer has the IPv6 length, which also holds
// an IPv4 address. A scope of 0 is left out, so "%0" is not written back.
std::string SocketAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, address.data(), buf, sizeof buf);
    if (!v6)
        return fmt::format("{}:{}", buf, port);
    if (scope_id != 0)
        return fmt::format("[{}%{}]:{}", buf, scope_id, port);
    return fmt::format("[{}]:{}", buf, port);
}

std::string help_text(std::string_view program_name) {
    Command command(program_name);
    return command.app.help();
}

std::variant<Args, ParseExit> parse_args(std::span<const std::string> argv) {
    // The usage line shows the file name the program was started under. If that is empty or not
    // valid UTF-8, the fixed command name stays.
    std::string program(detail::kCommandName);
    if (!argv.empty()) {
        std::string last = std::filesystem::path(argv[0]).filename().string();
        if (!last.empty() && quarn_core::is_valid_utf8(last))
            program = last;
    }
    if (auto problem = pre_scan(argv))
        return usage_error(program, *problem);

    Command command(program);
    std::vector<std::string> rest;
    rest.reserve(argv.size());
    bool positional = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // Stays true once "--" is seen, so later arguments are passed on untouched.
        positional = positional || arg == "--";
        // "--name=" gives the empty value, as "--name ''" does (CLI11 alone calls it missing).
        if (!positional && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
            // Cuts off the dashes and the '=': "--name=" is 7 long, so 4 characters from index 2
            // give "name". Unknown names go on unchanged.
            const auto* decl = find_long(std::string_view(arg).substr(2, arg.size() - 3));
            if (decl && decl->kind != OptionKind::Flag) {
                rest.push_back(arg.substr(0, arg.size() - 1));
                rest.emplace_back();
                continue;
            }
        }
        rest.push_back(arg);
    }
    // CLI11 takes its arguments last first.
    std::reverse(rest.begin(), rest.end());
    // CallForHelp and ExtrasError are both kinds of ParseError, so their handlers have to stand
    // before the general one.
    try {
        command.app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, command.app.help(), ""};
    } catch (const CLI::ExtrasError&) {
        // CLI11 lists the extras last first and counts the "--" separator among them: name them
        // as they were given.
        std::vector<std::string> extras = command.app.remaining();
        if (positional)
            if (auto mark = std::find(extras.begin(), extras.end(), "--"); mark != extras.end())
                extras.erase(mark);
        return usage_error(program, fmt::format("The following {} not expected: {}",
                                                extras.size() == 1 ? "argument was" : "arguments were",
                                                fmt::join(extras, " ")));
    } catch (const CLI::ParseError& e) {
        return usage_error(program, e.what());
    }

    const RawValues& raw = command.raw;
    Converter c{raw, std::nullopt};
    Args a;
    a.experimental_bbr = raw.flags[Opt::kExperimentalBbr];
    a.ecology_demo = raw.flags[Opt::kEcologyDemo];
    a.ecology_capture = c.opt_path(Opt::kEcologyCapture);
    a.offline = raw.flags[Opt::kOffline];
    // Dereferenced without a test, so the table entry of this option has to keep a default text.
    // The same holds for kShotsDir below.
    a.log_json = *c.opt_path(Opt::kLogJson);
    if (auto t = c.text_of(Opt::kFrames)) {
        if (auto v = c.u64(Opt::kFrames, *t)) {
            // Both bounds are included: 1 and 10000 pass, and 0 fails with "0 is not in
            // 1..=10000".
            if (*v < 1 || *v > 10000)
                c.fail(Opt::kFrames, *t, fmt::format("{} is not in 1..=10000", *v));
            else
                a.frames = *v;
        }
    }
    a.scripted_resize = raw.flags[Opt::kScriptedResize];
    if (auto t = c.text_of(Opt::kConnect)) {
        if (c.utf8_ok(Opt::kConnect, *t)) {
            a.connect = parse_socket_addr(*t);
            if (!a.connect)
                c.fail(Opt::kConnect, *t, "invalid socket address syntax");
        }
    }
    a.interactive = raw.flags[Opt::kInteractive];
    a.environment = c.text(Opt::kEnvironment);
    a.uncapped = raw.flags[Opt::kUncapped];
    a.shots = c.text(Opt::kShots);
    a.shots_dir = *c.opt_path(Opt::kShotsDir);
    a.content_manifest = c.opt_path(Opt::kContentManifest);
    a.inspect_inventory = raw.flags[Opt::kInspectInventory];
    if (auto t = c.text_of(Opt::kCraft))
        a.craft = c.typed<CraftSpec>(Opt::kCraft, *t, parse_craft);
    if (auto t = c.text_of(Opt::kInventoryRevision))
        a.inventory_revision = c.u64(Opt::kInventoryRevision, *t);
    a.server_fingerprint = c.opt_path(Opt::kServerFingerprint);
    a.join_token_file = c.opt_path(Opt::kJoinTokenFile);
    // A bad entry is left out of the list, but its error makes the whole parse fail, so a
    // shortened list is never returned.
    for (const auto& t : raw.repeats[Opt::kCuts])
        if (auto v = c.typed<CutSpec>(Opt::kCuts, t, parse_cut))
            a.cuts.push_back(*v);
    if (auto t = c.text_of(Opt::kTool)) {
        if (c.utf8_ok(Opt::kTool, *t)) {
            if (auto tool = script_tool_from_name(*t))
                a.tool = *tool;
            else
                c.fail(Opt::kTool, *t, "[possible values: dig, place-stone, place-wood, place-dirt]");
        }
    }
    a.cuts_file = c.opt_path(Opt::kCutsFile);
    for (const auto& t : raw.repeats[Opt::kMoves])
        if (auto v = c.typed<MoveSpec>(Opt::kMoves, t, parse_move))
            a.moves.push_back(*v);
    if (auto t = c.text_of(Opt::kClientIndex)) {
        if (auto v = c.u64(Opt::kClientIndex, *t)) {
            // The message spells the bound as text, so it has to change together with
            // kClientIndexLimit.
            if (*v >= kClientIndexLimit)
                c.fail(Opt::kClientIndex, *t, "client index must be below 4194304");
            else
                a.client_index = *v;
        }
    }
    // The fallback of 0 is used only after u64() has recorded an error, so it does not reach the
    // caller. The other value_or(0) calls below work the same way.
    if (auto t = c.text_of(Opt::kRunTicks))
        a.run_ticks = c.u64(Opt::kRunTicks, *t).value_or(0);
    a.late_join = raw.flags[Opt::kLateJoin];
    if (auto t = c.text_of(Opt::kBaselineBudgetMib)) {
        // Read as signed so that "-1", given after an '=', gets the range message instead of a
        // complaint about a digit. The upper bound is the largest unsigned 32-bit value, so the
        // cast loses nothing.
        if (auto v = parse_signed64(*t)) {
            if (*v < 0 || *v > 4294967295LL)
                c.fail(Opt::kBaselineBudgetMib, *t, fmt::format("{} is not in 0..=4294967295", *v));
            else
                a.baseline_budget_mib = static_cast<std::uint32_t>(*v);
        } else {
            c.fail(Opt::kBaselineBudgetMib, *t, int_reason(*t, true));
        }
    }
    a.scene = c.text(Opt::kScene).value_or("");
    if (auto t = c.text_of(Opt::kConnectDelayMs))
        a.connect_delay_ms = c.u64(Opt::kConnectDelayMs, *t).value_or(0);
    a.summary_json = c.opt_path(Opt::kSummaryJson);
    if (auto t = c.text_of(Opt::kTimeoutMs))
        a.timeout_ms = c.u64(Opt::kTimeoutMs, *t).value_or(0);
    for (const auto& t : raw.repeats[Opt::kAdminResetAt])
        if (auto v = c.u64(Opt::kAdminResetAt, t))
            a.admin_reset_at.push_back(*v);
    if (auto t = c.text_of(Opt::kResidencyBudgetBricks)) {
        if (auto v = parse_unsigned(*t, 64))
            a.residency_budget_bricks = static_cast<std::size_t>(*v);
        else
            c.fail(Opt::kResidencyBudgetBricks, *t, int_reason(*t, false));
    }
    if (auto t = c.text_of(Opt::kResidencyRadiusBricks)) {
        // Negative values pass this step too; only text that is no signed 64-bit number fails.
        if (auto v = parse_signed64(*t))
            a.residency_radius_bricks = *v;
        else
            c.fail(Opt::kResidencyRadiusBricks, *t, int_reason(*t, true));
    }
    if (auto t = c.text_of(Opt::kResidencyBudgetDenseBytes))
        a.residency_budget_dense_bytes = c.u64(Opt::kResidencyBudgetDenseBytes, *t);
    a.stream_regions = raw.flags[Opt::kStreamRegions];
    if (auto t = c.text_of(Opt::kViewDistance))
        if (auto v = c.typed<ViewDistance>(Opt::kViewDistance, *t, parse_view_distance))
            a.view_distance = *v;
    a.defer_catalogue = raw.flags[Opt::kDeferCatalogue];
    a.client_authoritative = raw.flags[Opt::kClientAuthoritative];

    if (c.error)
        return usage_error(program, *c.error);
    return a;
}

// Returns only on success. For help or an error it prints the text and ends the process: help goes
// to stdout with code 0, errors go to stderr with code 2. Callers that must keep control use
// parse_args.
Args Args::parse(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i]);
    auto outcome = parse_args(args);
    if (auto* parsed = std::get_if<Args>(&outcome))
        return std::move(*parsed);
    const auto& exit_info = std::get<ParseExit>(outcome);
    // One of the two texts is empty and its write does nothing. Writing by length also keeps a '%'
    // in a quoted value from being read as a format.
    std::fwrite(exit_info.out.data(), 1, exit_info.out.size(), stdout);
    std::fwrite(exit_info.err.data(), 1, exit_info.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit_info.code);
}

} // namespace brimlet_client
