/*
 * Holds the state that the threads of an interactive session exchange: input, poses, body
 * snapshots, surfaces, vegetation, queued requests and their answers, plus two optional JSON-lines
 * journals. Each group of state has a mutex of its own, held for a copy, a move or a short edit,
 * so callers get values or shared pointers, not references into locked data. The take methods hand
 * over a queue whole and leave it empty, while latest-value slots are simply overwritten. create
 * opens the journals before the object is handed out, and the log methods do nothing when a
 * journal could not be opened.
 */
#include <quarn_client/interactive_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <quarn_client/predict/predictor.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client {
namespace {

// The one process-wide source of admin request ids.
std::atomic<std::uint64_t> g_next_admin_request_id{1};

// Whole milliseconds, rounded down: 1.9 ms gives 1. A `now` at or before `from` gives 0, because a
// negative count cast to unsigned would become a huge number.
std::uint64_t whole_ms_since(InteractiveClock::time_point from, InteractiveClock::time_point now) {
    if (now <= from)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// A number with a fixed count of decimals, or null when it has no decimal form.
template <class T>
void append_fixed(std::string& out, T value, int decimals) {
    // JSON has no token for infinity or NaN, so printing them as numbers would make the whole line
    // unparsable.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
}

void write_console(const JournalSettings& settings, const std::string& line) {
    if (settings.console) {
        settings.console(line);
    } else {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
    }
}

// A journal that cannot be created is not an error for the session: the reason goes to the console
// once and the caller gets null, which log_correction and log_frame test before doing any work.
std::unique_ptr<Journal> open_journal(const JournalSettings& settings, std::string_view name,
                                      std::string_view disabled, InteractiveClock::time_point now) {
    const std::filesystem::path path = settings.folder / name;
    auto journal = Journal::create(path, now);
    if (journal)
        return std::move(*journal);
    write_console(settings, fmt::format("quarn-interactive: could not create {} ({}); {} logging is disabled for this session",
                                        path.string(), journal.error().message(), disabled));
    return nullptr;
}

} // namespace

std::string JournalError::message() const {
    if (const auto* folder = std::get_if<Folder>(&value))
        return folder->error.message();
    return std::strerror(std::get<Open>(value).error);
}

std::expected<std::unique_ptr<Journal>, JournalError> Journal::create(const std::filesystem::path& path,
                                                                      InteractiveClock::time_point now) {
    std::error_code ec;
    // A bare file name has no folder to create, and an empty path must not reach
    // create_directories. Folders that already exist leave `ec` clear.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(JournalError{JournalError::Folder{ec}});
    // O_TRUNC drops the lines of an earlier session, so the offsets from m_opened_at in one file
    // share one starting point. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(JournalError{JournalError::Open{errno}});
    return std::unique_ptr<Journal>(new Journal(fd, now));
}

Journal::Journal(int fd, InteractiveClock::time_point now) : m_fd(fd), m_opened_at(now) {}

Journal::~Journal() {
    std::lock_guard lock(m_mutex);
    flush_locked();
    ::close(m_fd);
}

// The caller must hold m_mutex. A write may accept only part of the data, so the loop continues
// from `done`, and a call interrupted by a signal is repeated. The buffer is empty afterwards even
// when writing failed, which guarantees write_line room to go on but loses the unwritten bytes.
void Journal::flush_locked() noexcept {
    std::size_t done = 0;
    while (done < m_used) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // ignored: the next line tries again with an empty buffer
        done += static_cast<std::size_t>(n);
    }
    m_used = 0;
}

// Copies the line through the fixed buffer, flushing whenever it is full, so a line longer than
// the buffer goes out in several writes. The lock spans all of them, which keeps lines of
// different threads from mixing. No newline is added: the caller's text must already end in one.
void Journal::write_line(std::string_view line) noexcept {
    std::lock_guard lock(m_mutex);
    while (!line.empty()) {
        if (m_used == m_buffer.size())
            flush_locked();
        const std::size_t take = std::min(line.size(), m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, line.data(), take);
        m_used += take;
        line.remove_prefix(take);
    }
    // Flushing after each line hands it to the system before the call returns, so a later crash of
    // the process does not lose it.
    flush_locked();
}

// Builds one JSON object and its newline. The optional interval is what log_correction measured
// since the previous correction, and is null for the first one. `out` appends to `line` just as
// `+=` does, so the two can be mixed freely and the fields keep the order of the statements.
std::string corrections_line(const predict::ReconcileOutcome& o, std::uint64_t wall_ms,
                             std::optional<std::uint64_t> snapshot_interval_ms) {
    const auto& a = o.old_state.position;
    const auto& b = o.new_state.position;
    // Straight-line distance between the old and new positions: from (0, 0, 0) to (3, 4, 0) it is
    // 5, written as 5.000000.
    const double displacement =
        std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
    std::string line;
    line.reserve(384);
    auto out = std::back_inserter(line);
    fmt::format_to(out, "{{\"tick\":{},\"wall_ms\":{},\"snapshot_interval_ms\":", o.tick, wall_ms);
    if (snapshot_interval_ms)
        fmt::format_to(out, "{}", *snapshot_interval_ms);
    else
        line += "null";
    fmt::format_to(out,
                   ",\"server_tick_delta\":{},\"prediction_tick_lead_before\":{},\"prediction_tick_lead_after\":{},"
                   "\"history_len_before\":{},\"records_removed\":{},\"records_replayed\":{},\"displacement_m\":",
                   o.server_tick_delta, o.prediction_tick_lead_before, o.prediction_tick_lead_after,
                   o.history_len_before, o.records_removed, o.records_replayed);
    append_fixed(line, displacement, 6);
    line += ",\"comparison\":";
    if (const auto& c = o.comparison) {
        fmt::format_to(out, "{{\"seq\":{},\"error_m\":", c->seq);
        append_fixed(line, c->error_m, 6);
        line += ",\"vertical_m\":";
        append_fixed(line, c->vertical_m, 6);
        line += ",\"horizontal_m\":";
        append_fixed(line, c->horizontal_m, 6);
        line += c->idle ? ",\"idle\":true}" : ",\"idle\":false}";
    } else {
        line += "null";
    }
    line += "}\n";
    return line;
}

// Same scheme as corrections_line, with times to three decimals. An absent upload time or instance
// count is written as null, which keeps it distinct from a measured 0 and leaves the set of keys
// the same on every line.
std::string frames_line(std::uint64_t wall_ms, float total_ms, std::optional<float> buffer_upload_ms,
                        std::optional<std::uint32_t> instance_count, float acquire_ms, float submit_ms,
                        float present_ms) {
    std::string line;
    line.reserve(192);
    auto out = std::back_inserter(line);
    fmt::format_to(out, "{{\"wall_ms\":{},\"total_ms\":", wall_ms);
    append_fixed(line, total_ms, 3);
    line += ",\"buffer_upload_ms\":";
    if (buffer_upload_ms)
        append_fixed(line, *buffer_upload_ms, 3);
    else
        line += "null";
    line += ",\"instance_count\":";
    if (instance_count)
        fmt::format_to(out, "{}", *instance_count);
    else
        line += "null";
    line += ",\"acquire_ms\":";
    append_fixed(line, acquire_ms, 3);
    line += ",\"submit_ms\":";
    append_fixed(line, submit_ms, 3);
    line += ",\"present_ms\":";
    append_fixed(line, present_ms, 3);
    line += "}\n";
    return line;
}

InteractiveShared::InteractiveShared() : m_surfaces(quarn_replica::ColumnSurfaces::create(InteractiveClock::now())) {
    // Gives the view a unit length from the start, so a reader that calls input before the first
    // set_view does not get a zero direction.
    m_input.view = {0.0f, 0.0f, -1.0f};
}

InteractiveShared::~InteractiveShared() = default;

// The journal pointers are set while no other thread can know the object and are only read later,
// so the log methods use them without a lock.
std::shared_ptr<InteractiveShared> InteractiveShared::create(JournalSettings settings, InteractiveClock::time_point now) {
    auto shared = std::make_shared<InteractiveShared>();
    shared->m_corrections = open_journal(settings, "interactive-corrections.jsonl", "per-event correction", now);
    shared->m_frames = open_journal(settings, "interactive-frames.jsonl", "per-frame timing", now);
    return shared;
}

quarn_core::PlayerInput InteractiveShared::input() const {
    std::lock_guard lock(m_input_mutex);
    return m_input;
}

// Replaces every field at once, buttons included. The narrower setters below change their own part
// under the same mutex, so callers that own different parts do not overwrite each other.
void InteractiveShared::set_input(const quarn_core::PlayerInput& input) {
    std::lock_guard lock(m_input_mutex);
    m_input = input;
}

// `bit` is a mask, not an index, and may hold several bits. The four button bytes are joined into
// one word, lowest byte first, changed and split again: mask 0x100 with `on` sets the lowest bit
// of buttons[1]. Reading and writing under one lock keeps two simultaneous presses from losing
// one.
void InteractiveShared::set_button(std::uint32_t bit, bool on) {
    std::lock_guard lock(m_input_mutex);
    std::uint32_t buttons = 0;
    for (int i = 0; i < 4; ++i)
        buttons |= static_cast<std::uint32_t>(m_input.buttons[i]) << (8 * i);
    buttons = on ? (buttons | bit) : (buttons & ~bit);
    for (int i = 0; i < 4; ++i)
        m_input.buttons[i] = static_cast<std::uint8_t>(buttons >> (8 * i));
}

void InteractiveShared::set_movement(std::array<float, 3> movement) {
    std::lock_guard lock(m_input_mutex);
    m_input.movement = movement;
}

void InteractiveShared::set_view(std::array<float, 3> view) {
    std::lock_guard lock(m_input_mutex);
    m_input.view = view;
}

// Adds one round of prediction: `due` steps were wanted, `ran` were done, and the shortfall joins
// `dropped_before`. With due 5, ran 3 and dropped_before 1, `dropped` grows by 3 and backlog_max
// becomes at least 5. The comparison guards the unsigned subtraction when more ran than was due,
// and the sums stop at their maximum instead of wrapping.
void PredictionRate::count(std::uint64_t due, std::uint64_t ran, std::uint64_t dropped_before,
                           InteractiveClock::time_point now) {
    backlog_max = std::max(backlog_max, due);
    dropped = quarn_core::saturating_add(dropped, quarn_core::saturating_add(dropped_before, due > ran ? due - ran : 0));
    // A round without steps still counts towards the backlog and the drops, but must neither start
    // nor extend the measured span.
    if (ran == 0)
        return;
    steps = quarn_core::saturating_add(steps, ran);
    if (!first_step_at)
        first_step_at = now;
    // The span runs from the first round that stepped to the latest one, so it is 0 after a single
    // round; a rate computed from it has to allow for that.
    span_ms = std::chrono::duration<double, std::milli>(now - *first_step_at).count();
}

std::optional<PredictedPlayer> InteractiveShared::latest_pose() const {
    std::lock_guard lock(m_pose_mutex);
    // published_at doubles as the mark that a pose exists; without this test a caller would take
    // the default pose for a real one.
    if (!m_pose.published_at)
        return std::nullopt;
    return m_pose;
}

std::optional<std::array<double, 3>> InteractiveShared::latest_pose(
    const std::optional<std::array<double, 3>>& known) const {
    // A position the caller already has wins over the published pose and is returned without
    // touching the lock.
    if (known)
        return known;
    std::lock_guard lock(m_pose_mutex);
    if (!m_pose.published_at)
        return std::nullopt;
    return m_pose.state.position;
}

std::optional<BodySnapshotPair> InteractiveShared::body_snapshots() const {
    std::lock_guard lock(m_bodies_mutex);
    return m_bodies;
}

void InteractiveShared::publish_body_snapshots(BodySnapshotPair pair) {
    std::lock_guard lock(m_bodies_mutex);
    m_bodies = std::move(pair);
}

void InteractiveShared::push_request(PendingRequest request) {
    std::lock_guard lock(m_action_mutex);
    m_actions.push_back(std::move(request));
}

// Overwrites any id the caller set and returns the new one, so the answer can be matched to it.
// Relaxed order is enough because the counter only has to yield distinct numbers.
std::uint64_t InteractiveShared::push_admin_request(quarn_protocol::AdminRequest request) {
    request.request_id = g_next_admin_request_id.fetch_add(1, std::memory_order_relaxed);
    {
        // The old status is cleared before the request is queued; clearing it afterwards could
        // wipe out the answer to this very request. The two locks are taken one after the other,
        // never nested.
        std::lock_guard lock(m_admin_status_mutex);
        m_admin_status.reset();
    }
    std::lock_guard lock(m_admin_mutex);
    m_admin.push_back(request);
    return request.request_id;
}

void InteractiveShared::push_progression_request(quarn_protocol::ProgressionRequest request) {
    std::lock_guard lock(m_progression_mutex);
    m_progression.push_back(std::move(request));
}

// The exchange leaves an empty queue behind in the same locked step, so each request is handed out
// once, in the order it was pushed, and none slips in between the copy and the clearing.
std::vector<PendingRequest> InteractiveShared::take_requests() {
    std::lock_guard lock(m_action_mutex);
    return std::exchange(m_actions, {});
}

std::vector<quarn_protocol::AdminRequest> InteractiveShared::take_admin_requests() {
    std::lock_guard lock(m_admin_mutex);
    return std::exchange(m_admin, {});
}

std::vector<quarn_protocol::ProgressionRequest> InteractiveShared::take_progression_requests() {
    std::lock_guard lock(m_progression_mutex);
    return std::exchange(m_progression, {});
}

std::shared_ptr<quarn_replica::SharedSurfaces> InteractiveShared::surface_table() {
    std::lock_guard lock(m_surfaces_mutex);
    return m_surfaces.shared();
}

void InteractiveShared::push_game_event(std::uint32_t value, std::uint16_t kind) {
    std::lock_guard lock(m_events_mutex);
    // Makes room before the append, so the list never passes kMaxGameEvents and the oldest events
    // go first. At exactly the limit, size - limit + 1 is 1, so a single event is dropped.
    if (m_events.size() >= kMaxGameEvents)
        m_events.erase(m_events.begin(), m_events.begin() + static_cast<std::ptrdiff_t>(m_events.size() - kMaxGameEvents + 1));
    m_events.push_back(GameEvent{value, kind});
}

std::vector<GameEvent> InteractiveShared::take_game_events() {
    std::lock_guard lock(m_events_mutex);
    return std::exchange(m_events, {});
}

// Tiles and field are read under one lock and so describe the same moment. animating_tiles gets a
// 1 or 0 for each tile, in the order of the table and without its keys.
WaterReplicaSummary InteractiveShared::water_replica() const {
    std::lock_guard lock(m_surfaces_mutex);
    WaterReplicaSummary out;
    out.animating_tiles.reserve(m_surfaces.tiles().size());
    for (const auto& entry : m_surfaces.tiles())
        out.animating_tiles.push_back(entry.second.dirty ? 1 : 0);
    out.field_size = m_surfaces.field().side;
    out.field_origin = m_surfaces.field().origin;
    return out;
}

std::optional<quarn_protocol::AdminStatus> InteractiveShared::admin_status() const {
    std::lock_guard lock(m_admin_status_mutex);
    return m_admin_status;
}

void InteractiveShared::set_admin_status(quarn_protocol::AdminStatus status) {
    std::lock_guard lock(m_admin_status_mutex);
    m_admin_status = std::move(status);
}

std::shared_ptr<const quarn_ecology::living::VegetationVisual> InteractiveShared::vegetation_frame() const {
    std::lock_guard lock(m_vegetation_mutex);
    return m_vegetation;
}

void InteractiveShared::set_vegetation_frame(std::shared_ptr<const quarn_ecology::living::VegetationVisual> field) {
    // The frame and its version change together under the lock, so versioned_vegetation_frame
    // never pairs a new frame with an old number.
    std::lock_guard lock(m_vegetation_mutex);
    m_vegetation = std::move(field);
    ++m_vegetation_version;
}

InteractiveShared::VersionedVegetationFrame InteractiveShared::versioned_vegetation_frame() const {
    std::lock_guard lock(m_vegetation_mutex);
    return {m_vegetation, m_vegetation_version};
}

std::vector<quarn_protocol::ProgressionResponse> InteractiveShared::take_progression_responses() {
    std::lock_guard lock(m_progression_response_mutex);
    return std::exchange(m_progression_responses, {});
}

// Answers queue up until taken, but a new inventory listing replaces any listing still waiting: A,
// listing 1, B followed by listing 2 leaves A, B, listing 2.
void InteractiveShared::set_progression_response(quarn_protocol::ProgressionResponse response) {
    const auto listing = [](const quarn_protocol::ProgressionResponse& r) {
        return std::holds_alternative<quarn_protocol::ProgressionOutcome::Inventory>(r.outcome.value);
    };
    std::lock_guard lock(m_progression_response_mutex);
    auto& kept = m_progression_responses;
    if (listing(response))
        std::erase_if(kept, listing);
    // Tested after the old listings are gone, so a listing that replaced another does not also
    // push out an unrelated answer. Otherwise the oldest answer makes room.
    if (kept.size() >= kKeptProgressionAnswers)
        kept.erase(kept.begin());
    kept.push_back(std::move(response));
}

// The surfaces and the vegetation are cleared under separate locks, so a reader in between can see
// empty surfaces beside the old vegetation.
void InteractiveShared::clear_for_world_reset() {
    {
        std::lock_guard lock(m_surfaces_mutex);
        m_surfaces.clear();
    }
    // Dropped outside the lock: the last holder frees the field.
    std::shared_ptr<const quarn_ecology::living::VegetationVisual> released;
    {
        std::lock_guard lock(m_vegetation_mutex);
        released = std::move(m_vegetation);
        m_vegetation.reset();
    }
}

void InteractiveShared::log_correction(const predict::ReconcileOutcome& outcome, InteractiveClock::time_point now) {
    if (!m_corrections)
        return;
    try {
        std::optional<std::uint64_t> interval;
        {
            // Reading and replacing the previous time in one locked step makes each interval span
            // two consecutive corrections. The lock ends before formatting and writing, which the
            // journal guards with its own mutex.
            std::lock_guard lock(m_previous_correction_mutex);
            if (m_previous_correction)
                interval = whole_ms_since(*m_previous_correction, now);
            m_previous_correction = now;
        }
        m_corrections->write_line(corrections_line(outcome, whole_ms_since(m_corrections->opened_at(), now), interval));
    } catch (...) {
        // A line that cannot be formatted is dropped; the journal stays open.
    }
}

// wall_ms counts from the opening of the frame journal, so it lines up with the correction
// journal, which create opened with the same `now`.
void InteractiveShared::log_frame(float total_ms, std::optional<float> buffer_upload_ms,
                                  std::optional<std::uint32_t> instance_count, float acquire_ms, float submit_ms,
                                  float present_ms, InteractiveClock::time_point now) {
    if (!m_frames)
        return;
    try {
        m_frames->write_line(frames_line(whole_ms_since(m_frames->opened_at(), now), total_ms, buffer_upload_ms,
                                         instance_count, acquire_ms, submit_ms, present_ms));
    } catch (...) {
        // As above.
    }
}

} // namespace quarn_client
