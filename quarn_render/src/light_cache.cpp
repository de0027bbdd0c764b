/*
 * Keeps a grid of sky visibility and bounced light current on the GPU by spreading relights over
 * frames. Setters store state, queue uploads and raise flags; encode_frame turns the flags into a
 * Sweep, asks plan_sweep_step which passes the frame gets, and calls finish_sweep after the last.
 * There are two sides: a plain sweep rewrites the displayed one in place, while a recentre sweep
 * fills the hidden one and swaps at the end. m_mutex guards this state, and helpers that don't
 * lock it expect the caller to hold it.
 */
#include <quarn_render/light_cache.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_render/diagnostics.hpp>
#include <quarn_render/light_records.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace {

constexpr std::uint64_t kOccupancyBytes = kOccupancyCellCount * 4;
// Two 32-bit words a cell, matching the Rg32Uint view in sky_display_group, so one texel is one
// cell.
constexpr std::uint64_t kVisibilityBytes = kOccupancyCellCount * 8;
// Six 32-bit words a cell, which the display reads one word at a time through an R32Uint view.
constexpr std::uint64_t kRadianceBytes = kOccupancyCellCount * 24;
// The extra word makes kEmitterCounter itself a valid index, the last one in the buffer.
constexpr std::uint64_t kEmitterBinsBytes = (std::uint64_t{kEmitterCounter} + 1) * 4;
constexpr std::uint64_t kEmitterBlockBytes = sizeof(EmitterBlock);
// Workgroups per axis for a whole-grid dispatch, one for every four cells. The division drops a
// remainder, so kOccupancyDim has to be a multiple of 4.
constexpr std::uint32_t kGridWorkgroups = kOccupancyDim / 4;

// The span points at the argument itself, so it is valid only while that object lives. Callers
// pass a named local or a member and use the span within the same call.
template <class T>
std::span<const std::byte> record_bytes(const T& value) {
    return std::as_bytes(std::span<const T, 1>(&value, 1));
}

void write_trace(const std::string& line) {
    std::string text = line;
    // The line and its newline go out in one fwrite, so another thread writing to stderr can't
    // land between them.
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

double elapsed_ms(LightCache::Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(LightCache::Clock::now() - since).count();
}

} // namespace

// Maps the position in a sweep to the passes of one frame, without changing the sweep. A full
// sweep puts all its passes into one step; otherwise the order is sky, gather, then one bounce
// slice per step, because the slices use the emitter block that gather fills.
SweepStep plan_sweep_step(const Sweep& sweep, bool can_bounce) {
    SweepStep step;
    step.index = sweep.step;
    step.slices = sweep.slices;
    step.recentre = sweep.recentre;
    step.full = sweep.full;
    const std::uint32_t s = sweep.sky_step ? 1 : 0;
    const std::uint32_t i = sweep.step;
    step.sky = s == 1 && (sweep.full || i == 0);
    if (can_bounce && sweep.bounce) {
        step.gather = sweep.full || i == s;
        step.bounce = sweep.full || i >= s + 1;
        // With a sky step and 32 slices this is 34: step 0 is sky, 1 is gather and 2 to 33 are the
        // slices. Without the sky step it is 33 and gather moves to step 0.
        step.steps = sweep.slices + s + 1;
    } else {
        // If bounce is switched off in the middle of a sweep, this makes the next step the last
        // one, as i + 1 >= 1 holds for any i.
        step.steps = 1;
    }
    step.finished = sweep.full || i + 1 >= step.steps;
    return step;
}

namespace {

// Frames a relight of `relit` of the grid takes within the budget by the estimate, a power of two
// (1 for 0 or 1); none without a positive finite estimate.
std::optional<std::uint64_t> relight_frames_within(std::optional<double> estimate, double relit, double budget_ms) {
    if (!estimate || !std::isfinite(*estimate) || *estimate <= 0)
        return std::nullopt;
    // The estimate is milliseconds per layer of cells, so multiplying by kOccupancyDim gives the
    // cost of the whole grid. If that is 20 ms, with relit 0.5 and a budget of 2 ms, the result is
    // 5 frames, which bit_ceil raises to 8.
    double frames = std::ceil(*estimate * relit * kOccupancyDim / budget_ms);
    // NaN and huge values are dealt with before the cast, because converting a double that doesn't
    // fit the integer type is undefined. The upper bound still rounds up to 2^32, which fits in 64
    // bits.
    frames = std::isnan(frames) ? 0 : std::clamp(frames, 0.0, 4294967295.0);
    return std::bit_ceil(std::max<std::uint64_t>(static_cast<std::uint64_t>(frames), 1));
}

} // namespace

// Picks how many slices a recentre sweep is cut into. Without an estimate, or with relit at 0.5 or
// more, the answer is kSweepSlices. Below 0.5 a cheap relight may use fewer and so end sooner, but
// not under 8: 5 frames give 8, and 9 frames give 16.
std::uint32_t recentre_slices(std::optional<double> estimate, double relit, double budget_ms) {
    const auto frames = relight_frames_within(estimate, relit, budget_ms);
    if (!frames)
        return kSweepSlices;
    const std::uint64_t minimum = relit < 0.5 ? 8 : kSweepSlices;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*frames, minimum, kSweepSlices));
}

std::string recentre_trace_line(double t_ms, double install_ms) {
    return fmt::format("quarn-sweep-trace: t={:.1f} recentre grid applied in {:.2f} ms", t_ms, install_ms);
}

std::string sweep_step_trace_line(double t_ms, const SweepStep& s) {
    return fmt::format("quarn-sweep-trace: t={:.1f} step {} of {} (slices {}) sky={} gather={} bounce={} recentre={} "
                       "full={} finished={}",
                       t_ms, s.index, s.steps, s.slices, s.sky, s.gather, s.bounce, s.recentre, s.full, s.finished);
}

// Allocates all buffers and both sides up front, so later frames only write and dispatch. On a
// refusal the half-built cache is released with c and the caller gets the error.
std::expected<std::unique_ptr<LightCache>, AllocationError>
LightCache::create(Device& device, const LightPipelines& pipelines, std::shared_ptr<Buffer> materials) {
    QUARN_EXPECT(materials != nullptr, "the light cache gets the scene material buffer");
    std::unique_ptr<LightCache> c(new LightCache());
    c->m_materials = std::move(materials);
    BufferMaker make{device, {}};
    auto buffer = [&](std::shared_ptr<Buffer>& into, const char* label, std::uint64_t size, BufferUsage usage) {
        return make(into, {label, size, usage});
    };
    // OccupancyBits reports failure through its own expected. Moving that error into make.refused
    // lets it sit in the same && chain as the buffers and leave through the same make.refusal().
    auto bits = [&] {
        auto made = OccupancyBits::create(device);
        if (!made) {
            make.refused = std::move(made.error());
            return false;
        }
        c->m_occupancy_bits = std::move(*made);
        return true;
    };
    using enum BufferUsage;
    if (!(buffer(c->m_occupancy, "quarn-sky-occupancy", kOccupancyBytes, Storage | CopyDst) && bits() &&
          buffer(c->m_sky_globals, "quarn-sky-globals", sizeof(SkyGlobals), Uniform | CopyDst) &&
          buffer(c->m_display_globals, "quarn-sky-display-globals", sizeof(SkyGlobals), Uniform | CopyDst) &&
          buffer(c->m_bounce_globals, "quarn-bounce-globals", sizeof(BounceGlobals), Uniform | CopyDst) &&
          buffer(c->m_emitter_bins, "quarn-emitter-bins", kEmitterBinsBytes, Storage | CopyDst) &&
          buffer(c->m_emitter_records, "quarn-emitter-records", kEmitterBlockBytes, Storage | CopySrc) &&
          buffer(c->m_emitter_block, "quarn-emitter-block", kEmitterBlockBytes, Uniform | CopyDst)))
        return make.refusal();
    c->m_emitter_group = device.create_bind_group({"quarn-emitter-compute-bind",
                                                   pipelines.emitter_compute_layout,
                                                   {whole_buffer(0, c->m_occupancy), whole_buffer(1, c->m_materials),
                                                    whole_buffer(2, c->m_emitter_bins),
                                                    whole_buffer(3, c->m_emitter_records)}});
    // Each side has its own visibility and radiance but shares occupancy, globals and emitter
    // data. Only one sweep runs at a time, so one set of inputs is enough.
    for (LightCacheSide& side : c->m_sides) {
        if (!(buffer(side.visibility, "quarn-sky-visibility", kVisibilityBytes, Storage | TexelBuffer) &&
              buffer(side.radiance, "quarn-bounce-radiance", kRadianceBytes, Storage | TexelBuffer)))
            return make.refusal();
        side.sky_compute = device.create_bind_group(
            {"quarn-sky-compute-bind",
             pipelines.sky_compute_layout,
             {whole_buffer(0, c->m_occupancy), whole_buffer(1, side.visibility), whole_buffer(2, c->m_sky_globals)},
             {{3, c->m_occupancy_bits->view()}}});
        side.sky_display = sky_display_group(device, "quarn-sky-display-bind", pipelines.sky_display_layout,
                                             side.visibility, c->m_display_globals, side.radiance);
        side.bounce_compute = device.create_bind_group(
            {"quarn-bounce-compute-bind",
             pipelines.bounce_compute_layout,
             {whole_buffer(0, c->m_occupancy), whole_buffer(1, side.visibility), whole_buffer(2, c->m_materials),
              whole_buffer(3, side.radiance), whole_buffer(4, c->m_bounce_globals),
              whole_buffer(5, c->m_emitter_block)},
             {{6, c->m_occupancy_bits->view()}}});
    }
    if (!buffer(c->m_scroll_params, "quarn-scroll-params", sizeof(ScrollParams), Uniform | CopyDst))
        return make.refusal();
    // Group k reads the radiance of the other side and writes side k. encode_gather picks the
    // group by target, so a scroll reads from the displayed side and fills the hidden one.
    for (std::uint32_t k = 0; k < 2; ++k)
        c->m_scroll_groups[k] = device.create_bind_group({"quarn-scroll-compute-bind",
                                                          pipelines.scroll_compute_layout,
                                                          {whole_buffer(0, c->m_sides[1 - k].radiance),
                                                           whole_buffer(1, c->m_sides[k].radiance),
                                                           whole_buffer(2, c->m_scroll_params)}});
    // Kept as a member so that each gather can clear the bins without building the zeros again.
    c->m_zero_bins.assign(kEmitterBinsBytes, std::byte{0});
    return c;
}

// Keeps the time of the earliest change not yet taken up by a sweep. Later changes don't move it,
// so last_recompute_ms counts from the first one.
void LightCache::stamp_stale() {
    if (!m_stale_since)
        m_stale_since = Clock::now();
}

// Gives the camera position in cells relative to the compute grid; cells are half a unit wide, so
// 3 units from the origin becomes 6. The fourth component is 1 with a camera and 0 without, which
// tells a missing camera from one at the origin.
std::array<float, 4> LightCache::focus() const {
    if (!m_camera)
        return {0, 0, 0, 0};
    const auto& p = *m_camera;
    return {(p[0] - m_compute_origin[0]) * 2, (p[1] - m_compute_origin[1]) * 2, (p[2] - m_compute_origin[2]) * 2, 1.0f};
}

void LightCache::write_bounce_globals(Device& queue, const SceneLighting& lighting) {
    // This replaces the whole block, possibly between two slices of a sweep. m_scroll has to go in
    // again because encode_gather writes it only once per sweep, whereas encode_bounce rewrites
    // region and focus for every slice.
    BounceGlobals g = bounce_globals(m_compute_origin, lighting, m_quality, m_scroll, focus());
    queue.write_buffer(m_bounce_globals, 0, record_bytes(g));
}

void LightCache::write_display_globals(Device& queue) {
    SkyGlobals g = sky_globals(m_display_origin, m_bounce_enabled);
    queue.write_buffer(m_display_globals, 0, record_bytes(g));
}

// Sends the same changes to both forms of the grid, the cell buffer and the occupancy bits, which
// must agree. The index is widened before the multiplication so that the byte offset is computed
// in 64 bits.
void LightCache::upload_cell_runs(Device& queue, std::span<const CellChange> changes) {
    for (const CellRun& run : cell_runs(changes))
        queue.write_buffer(m_occupancy, std::uint64_t{run.first} * 4, as_bytes(run.values));
    m_occupancy_bits->write_changes(queue, changes);
}

// Makes source the grid that sweeps compute on, while m_display_origin is left alone so that
// shading keeps using the old side. m_base_cells keeps the grid without occluders and
// m_occluder_map what lies on top; changed_cells needs both later to find which cells an occluder
// move alters.
void LightCache::install_source(Device& queue, const OccupancyCache& source) {
    m_compute_origin = source.origin();
    SkyGlobals g = sky_globals(m_compute_origin, m_bounce_enabled);
    queue.write_buffer(m_sky_globals, 0, record_bytes(g));
    m_base_cells.assign(source.cells().begin(), source.cells().end());
    queue.write_buffer(m_occupancy, 0, as_bytes(m_base_cells));
    m_occupancy_bits->write_all(queue, m_base_cells);
    // The occluders go on top of the new grid; their writes are queued after the whole-grid one.
    OccluderMap map = occluder_cells(m_compute_origin, m_occluders);
    std::vector<CellChange> overlay;
    overlay.reserve(map.size());
    for (const auto& [index, value] : map)
        overlay.push_back({index, value});
    // Sorting by index puts neighbouring cells side by side, so that they can be uploaded as runs.
    std::sort(overlay.begin(), overlay.end(), [](const CellChange& a, const CellChange& b) { return a.index < b.index; });
    upload_cell_runs(queue, overlay);
    m_occluder_map = std::move(map);
    if (m_lighting)
        write_bounce_globals(queue, *m_lighting);
}

// Takes a new grid by one of three routes. The first source is installed at once for both compute
// and display, and a source with an unchanged origin replaces the cells in place. A moved one
// waits for encode_frame, as does any that arrives while a recentre is waiting or running; the
// newest waiting source replaces an older one.
void LightCache::set_source(Device& queue, OccupancyCache source) {
    std::lock_guard lock(m_mutex);
    stamp_stale();
    if (!m_has_source) {
        m_display_origin = source.origin();
        install_source(queue, source);
        write_display_globals(queue);
        // Set only after the install, because until then encode_frame and set_occluder_cubes must
        // do nothing.
        m_has_source = m_full_pending = m_occupancy_changed = true;
    } else if (m_recentre_pending || (m_sweep.state != SweepState::Idle && m_sweep.recentre)) {
        m_pending_source = std::move(source);
        m_recentre_pending = true;
    } else if (source.origin() == m_compute_origin) {
        install_source(queue, source);
        m_occupancy_changed = true;
    } else {
        m_pending_source = std::move(source);
        m_recentre_pending = true;
    }
}

void LightCache::set_camera(std::array<float, 3> position) {
    std::lock_guard lock(m_mutex);
    m_camera = position;
}

void LightCache::set_lighting(Device& queue, const SceneLighting& lighting) {
    std::lock_guard lock(m_mutex);
    if (m_lighting && *m_lighting == lighting)
        return;
    m_lighting = lighting;
    write_bounce_globals(queue, lighting);
    // The comparison is with the lighting that last asked for a relight, not with the previous
    // call, so many small changes add up until needs_relight accepts them. Changes it declines
    // still reach the globals above. The first lighting has no snapshot and so asks for a relight.
    if (!m_snapshot || needs_relight(*m_snapshot, lighting, m_quality)) {
        m_bounce_stale = true;
        m_snapshot = lighting;
        stamp_stale();
    }
}

// The first lock ends before set_bounce_enabled is called, since that method locks m_mutex itself.
void LightCache::set_quality(Device& queue, LightingQuality quality) {
    {
        std::lock_guard lock(m_mutex);
        if (quality == m_quality)
            return;
        m_quality = quality;
        if (m_lighting)
            write_bounce_globals(queue, *m_lighting);
    }
    const bool rich = quality == LightingQuality::Medium || quality == LightingQuality::High;
    set_bounce_enabled(queue, rich);
    // When bounce was already on, as it can be between Medium and High, set_bounce_enabled returns
    // early, and this block is what asks for the relight.
    if (rich) {
        std::lock_guard lock(m_mutex);
        m_bounce_stale = true;
        stamp_stale();
    }
}

void LightCache::set_bounce_enabled(Device& queue, bool on) {
    std::lock_guard lock(m_mutex);
    if (on == m_bounce_enabled)
        return;
    m_bounce_enabled = on;
    // Before a source both globals stay zero: shading keeps the flat ambient.
    if (m_has_source) {
        SkyGlobals g = sky_globals(m_compute_origin, on);
        queue.write_buffer(m_sky_globals, 0, record_bytes(g));
        write_display_globals(queue);
    }
    if (on) {
        // Asks for a full sweep, so the light appears in one frame instead of slice by slice.
        // Switching off needs no sweep, only the new globals.
        m_bounce_stale = m_full_pending = true;
        stamp_stale();
    }
}

// Returns how many cells changed, or 0 when nothing was uploaded. Cubes passed before the first
// source are not stored, so they have to be passed again after it.
std::size_t LightCache::set_occluder_cubes(Device& queue, std::span<const CubeInstance> cubes) {
    std::lock_guard lock(m_mutex);
    if (!m_has_source)
        return 0;
    m_occluders.assign(cubes.begin(), cubes.end());
    OccluderMap map = occluder_cells(m_compute_origin, m_occluders);
    if (m_recentre_pending || (m_sweep.state != SweepState::Idle && m_sweep.recentre)) {
        // The grid is about to be replaced; the overlay is rebuilt once it is.
        if (map != m_occluder_map)
            m_occluders_changed = true;
        // Leaves the grid untouched so that all slices of a recentre sweep see the same cells. The
        // cubes are already stored, and finish_sweep applies them when the flag is set.
        return 0;
    }
    std::vector<CellChange> changes = changed_cells(m_base_cells, m_occluder_map, map);
    m_occluder_map = std::move(map);
    if (!changes.empty()) {
        upload_cell_runs(queue, changes);
        m_occupancy_changed = true;
        stamp_stale();
    }
    return changes.size();
}

// Turns the time of one bounce pass into a cost per layer of cells for a fully relit grid, the
// unit recentre_slices expects. A pass of 0.5 ms in a 32-slice sweep means 16 ms for the grid,
// which is then divided by kOccupancyDim and by the fraction that was relit.
void LightCache::record_bounce_time(double ms) {
    if (!std::isfinite(ms) || ms <= 0)
        return;
    std::lock_guard lock(m_mutex);
    double slices = kSweepSlices;
    // An idle cache no longer knows which sweep the time belongs to and assumes kSweepSlices. A
    // full sweep counts as one slice.
    if (m_sweep.state != SweepState::Idle)
        slices = std::max<double>(m_sweep.full ? 0 : m_sweep.slices, 1);
    // The floor of 0.05 keeps a tiny relit fraction from blowing up the estimate.
    const double value = ms * slices / kOccupancyDim / std::max(m_relit_fraction, 0.05);
    m_recent_timings.push_back(value);
    if (m_recent_timings.size() > kBounceTimingWindow)
        m_recent_timings.erase(m_recent_timings.begin());
    std::vector<double> sorted = m_recent_timings;
    std::sort(sorted.begin(), sorted.end());
    // Takes the median, so a single slow frame barely moves the estimate. With an even count it is
    // the upper middle value, index 2 of 4.
    m_estimate = sorted[sorted.size() / 2];
}

void LightCache::start_sweep(bool full, bool sky_step, bool bounce) {
    // A plain relight keeps its 32 slices whatever the bounce costs: the relight of a change
    // ends 34 frames later, and a frame pays at most one sky pass, one gather and one slice.
    m_sweep = Sweep{SweepState::Plain, {}, 0, kSweepSlices, full, sky_step, bounce, false};
    m_frames_this_sweep = 0;
    m_sweep_started = m_stale_since;
    m_stale_since.reset();
}

// Advances the current sweep by one step, or starts one if the cache is idle and something is
// pending. The result says which of the two timed passes was recorded, and so which timestamps
// were passed on. A recentre goes before a plain relight, whose flags stay raised until the
// recentre is done.
LightFrameResult LightCache::encode_frame(const LightPipelines& pipelines, Device& queue, CommandEncoder& encoder,
                                          const std::optional<PassTimestampWrites>& sky_timestamps,
                                          const std::optional<PassTimestampWrites>& bounce_timestamps) {
    std::lock_guard lock(m_mutex);
    if (!m_has_source)
        return {};
    const bool can_bounce = m_bounce_enabled && m_lighting.has_value();

    if (m_sweep.state == SweepState::Idle && m_recentre_pending) {
        m_recentre_pending = false;
        // The flag can be up without a source, because finish_sweep installs a waiting source of
        // the same origin itself and leaves the flag set. Such a frame only lowers the flag.
        if (!m_pending_source)
            return {};
        OccupancyCache source = std::move(*m_pending_source);
        m_pending_source.reset();
        const auto started = Clock::now();
        install_source(queue, source);
        if (sweep_trace_enabled())
            write_trace(recentre_trace_line(trace_time_ms(), elapsed_ms(started)));

        std::array<std::int32_t, 3> shift{};
        bool whole = true, zero = true;
        for (int a = 0; a < 3; ++a) {
            // The move in cells, at two cells per unit: 4 units along an axis are 8 cells. Old
            // radiance can be reused only if each axis moved by a whole number of cells that fits
            // in 32 bits, with 0.001 allowed for float error.
            const double cells = (double{m_compute_origin[a]} - double{m_display_origin[a]}) * 2;
            const double rounded = std::round(cells);
            whole = whole && std::abs(cells - rounded) <= 0.001 && std::abs(rounded) < 2147483647.0;
            shift[a] = whole ? static_cast<std::int32_t>(rounded) : 0;
            zero = zero && shift[a] == 0;
        }
        double relit = 1.0;
        bool scroll = false;
        if (whole && !zero) {
            relit = relit_fraction(shift);
            // Scrolling pays off only when less than three quarters needs relighting. Otherwise
            // relit goes back to 1, so that the slice count is planned for the whole grid.
            scroll = relit < 0.75 && can_bounce;
            if (!scroll)
                relit = 1.0;
        }
        const std::uint32_t slices = recentre_slices(m_estimate, relit, settings(m_quality).recentre_budget_ms);
        // A shift that isn't whole is dropped entirely, since axes checked before the failing one
        // may already hold values. A recentre is not full, because its slices stay hidden until
        // the swap.
        m_sweep = Sweep{scroll ? SweepState::Scroll : SweepState::Plain, whole ? shift : std::array<std::int32_t, 3>{},
                        0, slices, false, true, can_bounce, true};
        m_frames_this_sweep = 0;
        m_sweep_started = m_stale_since;
        m_stale_since.reset();
    } else if (m_sweep.state == SweepState::Idle) {
        if (!m_full_pending && !m_occupancy_changed && !m_bounce_stale)
            return {};
        const bool full = m_full_pending, occupancy = m_occupancy_changed, bounce = m_bounce_stale;
        // The flags are copied and cleared before the choice, so a request that no branch takes is
        // dropped. Stale bounce without lighting starts nothing, and the first set_lighting raises
        // the flag again.
        m_full_pending = m_occupancy_changed = m_bounce_stale = m_recentre_pending = false;
        if (full) {
            if (can_bounce && (occupancy || bounce))
                start_sweep(true, occupancy, true);
            else if (!can_bounce && occupancy)
                start_sweep(true, true, false);
        } else if (occupancy) {
            start_sweep(false, true, can_bounce);
        } else if (bounce && can_bounce) {
            start_sweep(false, false, true);
        }
        if (m_sweep.state == SweepState::Idle)
            return {};
    }

    const SweepStep step = plan_sweep_step(m_sweep, can_bounce);
    const std::uint32_t target = m_sweep.recentre ? 1 - m_side : m_side;
    ++m_frames_this_sweep;
    if (sweep_trace_enabled())
        write_trace(sweep_step_trace_line(trace_time_ms(), step));

    LightFrameResult result;
    if (step.sky) {
        encode_sky(pipelines, queue, encoder, target, sky_timestamps);
        result.sky = true;
    }
    if (step.gather)
        encode_gather(pipelines, queue, encoder, target);
    if (step.bounce) {
        const std::int64_t first_slice = std::int64_t{m_sweep.sky_step ? 1 : 0} + 1;
        // Steps before the first slice are subtracted: with a sky step, step 2 is slice 0 and step
        // 33 is slice 31. A full sweep bounces at step 0, where the signed difference is negative
        // and max brings it to 0.
        const auto index = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{m_sweep.step} - first_slice, 0));
        encode_bounce(pipelines, queue, encoder, target, m_sweep.full ? 0 : m_sweep.slices, m_sweep.full ? 0 : index,
                      bounce_timestamps);
        result.bounce = true;
    }
    // For a recentre this swaps the sides at once, although the last slice has only just been
    // recorded. A display_bind fetched afterwards therefore relies on the work in this encoder.
    if (step.finished)
        finish_sweep(queue);
    else
        ++m_sweep.step;
    return result;
}

void LightCache::encode_sky(const LightPipelines& pipelines, Device& queue, CommandEncoder& encoder,
                            std::uint32_t target, const std::optional<PassTimestampWrites>& timestamps) {
    const std::array<std::uint32_t, 4> region{0, kOccupancyDim, 0, 0};
    queue.write_buffer(m_sky_globals, offsetof(SkyGlobals, region), record_bytes(region));
    encoder.begin_compute_pass({"quarn-sky-visibility-pass", timestamps});
    encoder.set_compute_pipeline(pipelines.sky_visibility);
    encoder.set_bind_group(0, m_sides[target].sky_compute);
    encoder.dispatch(kGridWorkgroups, kGridWorkgroups, kGridWorkgroups);
    encoder.end_compute_pass();
}

// Prepares what the slices share: it moves reusable radiance to the target side when scrolling,
// then rebuilds the emitter block from the current occupancy. It runs once per sweep, before the
// first slice.
void LightCache::encode_gather(const LightPipelines& pipelines, Device& queue, CommandEncoder& encoder,
                               std::uint32_t target) {
    const bool scrolling = m_sweep.state == SweepState::Scroll && m_sweep.recentre && !m_sweep.full;
    const auto& shift = m_sweep.shift;
    m_scroll = scrolling ? std::array<std::int32_t, 4>{shift[0], shift[1], shift[2], 8} : std::array<std::int32_t, 4>{};
    queue.write_buffer(m_bounce_globals, offsetof(BounceGlobals, scroll), record_bytes(m_scroll));
    if (scrolling) {
        ScrollParams params;
        params.shift = {shift[0], shift[1], shift[2], 0};
        queue.write_buffer(m_scroll_params, 0, record_bytes(params));
        encoder.begin_compute_pass({"quarn-scroll-pass", std::nullopt});
        encoder.set_compute_pipeline(pipelines.bounce_scroll);
        encoder.set_bind_group(0, m_scroll_groups[target]);
        encoder.dispatch(kGridWorkgroups, kGridWorkgroups, kGridWorkgroups);
        encoder.end_compute_pass();
        // record_bounce_time divides by this, so that the short slices of a scrolled sweep don't
        // make a full relight look cheap.
        m_relit_fraction = relit_fraction(shift);
    } else {
        m_relit_fraction = 1.0;
    }
    // The bins still hold the counts of the previous gather, so they are cleared before the stages
    // run again.
    queue.write_buffer(m_emitter_bins, 0, m_zero_bins);
    {
        // Taken while m_mutex is held. Code that needs both must lock m_mutex first, or two
        // threads could block each other; the same goes for m_bounce_groups_mutex.
        std::lock_guard group_lock(m_emitter_group_mutex);
        encoder.begin_compute_pass({"quarn-emitter-pass", std::nullopt});
        const std::pair<const std::shared_ptr<ComputePipeline>*, std::array<std::uint32_t, 3>> stages[] = {
            {&pipelines.emitter_gather, {kGridWorkgroups, kGridWorkgroups, kGridWorkgroups}},
            {&pipelines.emitter_compact, {kEmitterBinCount / 64, 1, 1}},
            {&pipelines.emitter_finish, {1, 1, 1}},
        };
        for (const auto& [pipeline, groups] : stages) {
            encoder.set_compute_pipeline(*pipeline);
            encoder.set_bind_group(0, m_emitter_group);
            encoder.dispatch(groups[0], groups[1], groups[2]);
        }
        encoder.end_compute_pass();
    }
    // The stages write the records as storage, but the bounce pass binds a uniform buffer, so the
    // result is copied over. In a full sweep the bounce pass follows in the same encoder and needs
    // this copy before it.
    encoder.copy_buffer_to_buffer(m_emitter_records, 0, m_emitter_block, 0, kEmitterBlockBytes);
}

// Records one slice of the bounce, or the whole grid when slices is 0. The focus is written again
// each time, so a camera that moves during a sweep affects the remaining slices.
void LightCache::encode_bounce(const LightPipelines& pipelines, Device& queue, CommandEncoder& encoder,
                               std::uint32_t target, std::uint32_t slices, std::uint32_t slice_index,
                               const std::optional<PassTimestampWrites>& timestamps) {
    const std::array<std::uint32_t, 4> region{0, kOccupancyDim, slices, slice_index};
    queue.write_buffer(m_bounce_globals, offsetof(BounceGlobals, region), record_bytes(region));
    const std::array<float, 4> f = focus();
    queue.write_buffer(m_bounce_globals, offsetof(BounceGlobals, focus), record_bytes(f));
    // Rounds the slice thickness up to whole groups of four cells: 4 cells give (4 + 3) / 4 = 1
    // layer, and 8 give 2.
    const std::uint32_t layers = slices == 0 ? kGridWorkgroups : (kOccupancyDim / slices + 3) / 4;
    std::lock_guard group_lock(m_bounce_groups_mutex);
    encoder.begin_compute_pass({"quarn-bounce-pass", timestamps});
    encoder.set_compute_pipeline(pipelines.bounce);
    encoder.set_bind_group(0, m_sides[target].bounce_compute);
    encoder.dispatch(kGridWorkgroups, kGridWorkgroups, layers);
    encoder.end_compute_pass();
}

// Ends the sweep and, after a recentre, swaps the sides and moves the display origin in the same
// call, so that shading doesn't pair one grid with the position of the other. After that it takes
// in what was held back during the sweep.
void LightCache::finish_sweep(Device& queue) {
    const bool recentre = m_sweep.recentre;
    m_scroll = {};
    m_sweep.state = SweepState::Idle;
    m_frames_last_sweep = m_frames_this_sweep;
    m_last_recompute_ms = m_sweep_started ? std::optional<double>(elapsed_ms(*m_sweep_started)) : std::nullopt;
    if (!recentre)
        return;
    m_side = 1 - m_side;
    m_display_origin = m_compute_origin;
    write_display_globals(queue);
    if (m_pending_source) {
        stamp_stale();
        if (m_pending_source->origin() != m_compute_origin) {
            m_recentre_pending = true;
        } else {
            // The waiting source has the origin now on display, so its cells can be replaced in
            // place and a plain sweep is enough.
            install_source(queue, *m_pending_source);
            m_pending_source.reset();
            m_occupancy_changed = true;
        }
    }
    if (m_occluders_changed) {
        m_occluders_changed = false;
        OccluderMap map = occluder_cells(m_compute_origin, m_occluders);
        // If the install just above ran, it already used the stored cubes and this finds nothing
        // new; otherwise it uploads the cells that differ.
        std::vector<CellChange> changes = changed_cells(m_base_cells, m_occluder_map, map);
        m_occluder_map = std::move(map);
        upload_cell_runs(queue, changes);
        m_occupancy_changed = true;
        stamp_stale();
    }
}

// The group changes with each recentre, so fetch it again for every frame instead of keeping it.
std::shared_ptr<BindGroup> LightCache::display_bind() const {
    std::lock_guard lock(m_mutex);
    return m_sides[m_side].sky_display;
}

std::optional<double> LightCache::last_recompute_ms() const {
    std::lock_guard lock(m_mutex);
    return m_last_recompute_ms;
}

std::uint32_t LightCache::frames_last_sweep() const {
    std::lock_guard lock(m_mutex);
    return m_frames_last_sweep;
}

std::optional<double> LightCache::estimate() const {
    std::lock_guard lock(m_mutex);
    return m_estimate;
}

std::uint32_t LightCache::displayed_side() const {
    std::lock_guard lock(m_mutex);
    return m_side;
}

// Differs from compute_origin only while a recentre sweep is running.
std::array<float, 3> LightCache::display_origin() const {
    std::lock_guard lock(m_mutex);
    return m_display_origin;
}

std::array<float, 3> LightCache::compute_origin() const {
    std::lock_guard lock(m_mutex);
    return m_compute_origin;
}

// Returns a copy, which may be out of date as soon as the lock is released.
Sweep LightCache::sweep() const {
    std::lock_guard lock(m_mutex);
    return m_sweep;
}

bool LightCache::recentre_pending() const {
    std::lock_guard lock(m_mutex);
    return m_recentre_pending;
}

LightingQuality LightCache::quality() const {
    std::lock_guard lock(m_mutex);
    return m_quality;
}

// Reports the switch alone; a bounce sweep also needs lighting to have been set.
bool LightCache::bounce_enabled() const {
    std::lock_guard lock(m_mutex);
    return m_bounce_enabled;
}

} // namespace quarn_render
