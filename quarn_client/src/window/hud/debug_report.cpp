/*
 * Builds a plain-text debug report from a snapshot of the client's state, section by section, and
 * supplies helpers for its parts. format_debug_report appends lines to one string; a missing
 * optional input either drops its lines or leaves a sentence in their place. The server log is
 * read from disk during that call, limited to its tail, while the environment variables must have
 * been collected into the inputs beforehand. clipboard_ascii is a separate step over text, which
 * the formatter does not call itself.
 */
#include <quarn_client/window/hud/debug_report.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <quarn_core/numeric.hpp>
#include <quarn_core/utf8.hpp>

// POSIX leaves declaring environ to the program. It stands at global scope because a declaration
// inside the namespace would name a different variable.
extern char** environ;

#ifndef QUARN_SOURCE_REVISION
#define QUARN_SOURCE_REVISION "unknown"
#endif

namespace quarn_client::window::hud {
namespace {

constexpr std::size_t kServerLogLines = 12;
// Twelve lines of a server log fit many times over.
constexpr std::uint64_t kServerLogTailBytes = 64 * 1024;
constexpr float kRadiansToDegrees = 57.29578F;

// Decides which variables may enter the report: a name has to begin with one of three prefixes, so
// unrelated settings of the user's shell stay out of it.
bool has_report_prefix(std::string_view name) {
    return name.starts_with(kReportEnvPrefix) || name.starts_with(kPoolEnvPrefix) || name.starts_with(kGpuEnvPrefix);
}

std::string_view quality_word(std::uint8_t quality) {
    constexpr std::array<std::string_view, 4> kWords{"Off", "Low", "Medium", "High"};
    return kWords[std::min<std::size_t>(quality, kWords.size() - 1)];
}

std::string_view on_off(bool on) { return on ? "on" : "off"; }

/// The end of a regular file, at most kServerLogTailBytes, from its first whole line; nothing when
/// it is not a regular file, cannot be read or is not valid UTF-8. A FIFO or a device would block
/// the window thread or never end, and a large log would be read whole for twelve lines.
std::string read_log_tail_or_empty(const std::string& path) {
    // Non-blocking, so that opening a FIFO with no writer returns at once instead of waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    // Closes the descriptor on each way out below, including the early returns and an exception
    // from allocating the text.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Checked on the open descriptor and not on the path, so the file tested is the one that gets
    // read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // One byte more than the window: when it is a line end, the window starts with a whole line.
    const std::uint64_t start = size > kServerLogTailBytes ? size - kServerLogTailBytes - 1 : 0;
    // For a file of 100,000 bytes start is 34,463 and the buffer holds 65,537, the window plus the
    // byte before it.
    std::string text(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    // pread may return less than asked, so the loop goes on at start + got until the buffer is
    // full. An interrupted call is repeated, and any other error gives up the whole tail.
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break; // the file shrank while being read
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // The piece before the first line end is dropped: it is not a whole line, and it may begin
    // inside a character.
    if (start > 0) {
        // If the extra byte is the line end, it alone goes and the full 65,536 bytes remain.
        // Without a line end there is no whole line to show and the text becomes empty.
        const auto first_end = text.find('\n');
        text.erase(0, first_end == std::string::npos ? text.size() : first_end + 1);
    }
    return quarn_core::is_valid_utf8(text) ? text : std::string{};
}

/// Lines split at "\n" with a trailing "\r" removed; a final "\n" ends the last line.
std::vector<std::string_view> text_lines(std::string_view text) {
    // The views point into the caller's text, which has to outlive them. "a\r\n\nb" gives a, an
    // empty line and b.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void add_line(std::string& out, std::string_view line) {
    out += line;
    out += '\n';
}

void add_header(std::string& out, std::string_view title) { out += fmt::format("\n-- {} --\n", title); }

} // namespace

std::vector<EnvVar> collect_report_env_vars(std::span<const std::string_view> environment) {
    std::vector<EnvVar> out;
    for (std::string_view entry : environment) {
        // Splits at the first '=', so a value may contain more of them; an entry with none is all
        // name and gets an empty value.
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        if (!has_report_prefix(name))
            continue;
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

std::vector<EnvVar> collect_report_env_vars() {
    std::vector<std::string_view> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return collect_report_env_vars(entries);
}

std::string clipboard_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length; a continuation byte in lead position gets 0. A
        // sequence cut off by the end of the text fails the validity check, and its bytes then
        // become one '?' apiece.
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || !quarn_core::is_valid_utf8(text.substr(i, length))) {
            // A stray byte counts as one character of its own.
            out += '?';
            ++i;
            continue;
        }
        // The shift leaves the lead's payload bits. For C2 B7 the mask is 0x1F, so 2 is shifted by
        // 6 and joined with 0x37 to give 0xB7, written as '|'. The superscript three, 0xB3,
        // becomes '3', and other non-ASCII characters a single '?'.
        std::uint32_t code = lead & (0x7FU >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        out += code == 0xB7 ? '|' : code == 0xB3 ? '3' : '?';
        i += length;
    }
    return out;
}

std::string_view build_revision() { return QUARN_SOURCE_REVISION; }

std::string format_debug_report(const DebugReportInputs& in) {
    std::string out;
    out.reserve(16 * 1024);
    add_line(out, "QUARN DEBUG REPORT");
    add_line(out, fmt::format("uptime {:.0f} s | version 0.1.0 | {} | pid {}", in.uptime_s, in.build, in.pid));
    add_line(out, fmt::format("exe {} | args {}", in.exe, fmt::join(in.args, " ")));

    add_header(out, "Player");
    if (in.player) {
        const auto& p = in.player->position;
        // Four cells to the metre, rounded down and not towards zero: -0.1 m gives cell -1 and
        // region -1, where truncation would say 0. Cell 41 lies in region 1, since a region spans
        // 32 cells.
        std::array<std::int64_t, 3> cell{};
        for (std::size_t i = 0; i < 3; ++i)
            cell[i] = quarn_core::saturating_cast<std::int64_t>(std::floor(4.0 * p[i]));
        // Arithmetic shifts: the brick column of a negative cell is negative too.
        add_line(out, fmt::format("feet ({:.2f}, {:.2f}, {:.2f}) m | cell ({}, {}, {}) | region ({}, {})", p[0], p[1],
                                  p[2], cell[0], cell[1], cell[2], cell[0] >> 5, cell[2] >> 5));
        add_line(out, fmt::format("server tick {}", in.player->server_tick));
    } else {
        add_line(out, "no predicted player yet");
    }
    const std::string fly = in.flying ? fmt::format(" | fly eye ({:.2f}, {:.2f}, {:.2f})", in.fly_eye[0],
                                                    in.fly_eye[1], in.fly_eye[2])
                                      : std::string{};
    add_line(out, fmt::format("mode {} | yaw {:.1f} deg pitch {:.1f} deg{}", in.flying ? "flying" : "walking",
                              in.yaw * kRadiansToDegrees, in.pitch * kRadiansToDegrees, fly));
    if (in.window_size)
        add_line(out, fmt::format("window {}x{}", (*in.window_size)[0], (*in.window_size)[1]));

    add_header(out, "Frames");
    if (in.frame_times)
        for (const auto& line : frame_time_summary(*in.frame_times))
            add_line(out, line);
    // The empty test also guards the divisions by n below. The shares count waits strictly over
    // the limit: 3 of 60 frames give 5.0%.
    if (in.waits && !in.waits->empty()) {
        double acquire = 0;
        double submit = 0;
        std::size_t acquire_over = 0;
        std::size_t submit_over = 0;
        for (const auto& wait : in.waits->samples()) {
            acquire += wait[0];
            submit += wait[1];
            acquire_over += wait[0] > 2.0F ? 1 : 0;
            submit_over += wait[1] > 4.0F ? 1 : 0;
        }
        const auto n = static_cast<double>(in.waits->size());
        add_line(out, fmt::format("waiting on the GPU or driver: acquire mean {:.2f} ms (over 2 ms in {:.1f}% of "
                                  "frames), submit mean {:.2f} ms (over 4 ms in {:.1f}%)",
                                  acquire / n, static_cast<double>(acquire_over) * 100.0 / n, submit / n,
                                  static_cast<double>(submit_over) * 100.0 / n));
    }
    add_line(out, "HUD (last report, one field a line):");
    std::string_view rest = in.last_report;
    // The last piece has no bar after it, so it is printed before the loop ends; a report without
    // bars comes out as one line.
    while (true) {
        auto split = split_once_bar(rest);
        add_line(out, fmt::format("  {}", split ? split->first : rest));
        if (!split)
            break;
        rest = split->second;
    }

    add_header(out, "Lighting and sky");
    add_line(out, fmt::format("lighting quality {} | skylight {} | bounce {} | {}", quality_word(in.lighting_quality),
                              on_off(in.skylight_on), on_off(in.bounce_on),
                              sky_occupancy_line(in.sky_resident, in.sky_unknown, in.sky_solid_cells)));
    if (in.renderer) {
        const auto& r = *in.renderer;
        add_line(out, fmt::format("day cycle {} | {}", r.day_cycle_running ? "on" : "paused", r.clock_text));
        add_line(out, fmt::format("render view {}", quarn_render::name(r.render_view)));
        add_line(out, r.scene_gpu_line);
        add_line(out, fmt::format("terrain chunks resident {} | drawn last frame {}", r.resident_chunks,
                                  r.drawn_chunks));
    }

    add_header(out, "Water (client)");
    std::uint64_t animating = 0;
    for (auto tiles : in.water.animating_tiles)
        animating += tiles;
    add_line(out, fmt::format("regions replicated {} | animating tiles {} | field {}x{} cells at origin ({:.1f}, "
                              "{:.1f}) m",
                              in.water.animating_tiles.size(), animating, in.water.field_size, in.water.field_size,
                              in.water.field_origin[0], in.water.field_origin[1]));
    if (!in.server_log_path) {
        add_line(out, "server water and tick status are in the server's stderr log (not in this report)");
    } else {
        // text has to stay in scope while lines is used, as the lines are views into it. A log
        // that can't be read yields an empty text, so the header then says 0 lines and none
        // follow.
        const std::string text = read_log_tail_or_empty(*in.server_log_path);
        const auto lines = text_lines(text);
        const std::size_t k = std::min(lines.size(), kServerLogLines);
        add_header(out, fmt::format("Server log (last {} lines of {})", k, *in.server_log_path));
        // k never exceeds the number of lines, which keeps the start of this walk inside the
        // vector.
        for (auto it = lines.end() - static_cast<std::ptrdiff_t>(k); it != lines.end(); ++it)
            add_line(out, *it);
    }

    add_header(out, "Settings");
    add_line(out, fmt::format("view radius {:.0f} m | fog {:.0f}%-{:.0f}% of it | terrain LOD from [{:.1f}, {:.1f}] m, "
                              "{} level changes a pass | foliage rebuild every {:.1f} s",
                              in.view_distance_m, 62.0, 97.0, 40.0, 72.0, 24, 0.4));
    // Sorted as a copy because the inputs are const; the listing then doesn't depend on the order
    // in which the variables were collected.
    auto environment = in.environment;
    std::sort(environment.begin(), environment.end());
    for (const auto& [name, value] : environment)
        add_line(out, fmt::format("{}={}", name, value));
    if (environment.empty())
        add_line(out, fmt::format("no {}* / {}* / {}* environment variables set", kReportEnvPrefix, kPoolEnvPrefix,
                                  kGpuEnvPrefix));
    return out;
}

} // namespace quarn_client::window::hud
