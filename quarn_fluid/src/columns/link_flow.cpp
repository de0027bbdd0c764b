#include <quarn_fluid/columns/water_columns.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/parallel_pool.hpp>

#include "columns/model_access.hpp"

namespace quarn_fluid::columns {

using detail::checked;
using detail::CheckedView;
using detail::kAnyFill;
using detail::max_num;
using detail::max_with;
using detail::outgoing_flow;
using detail::opening_wet_depth;
using detail::segment_entries;
using detail::top_cell_fill;
using detail::zero_below;

namespace {

// Items per chunk of every pass. Fixed, so that chunk-ordered results do not depend on the pool.
constexpr std::size_t kPassChunk = 2048;

bool caps_queued(const WaterColumns& model, std::uint32_t s) {
    const ColumnSegment& segment = checked(lists(model).segments, s);
    return !segment.open_top && top_cell_fill(segment, checked(lists(model).volumes, s)) > kAnyFill;
}

// The adjacency and the per-link lists that the limiter and the volume pass read.
struct AdjacencyView {
    CheckedView<const std::uint32_t> offsets;
    CheckedView<const std::uint32_t> entries;
    CheckedView<const std::uint8_t> active;
    CheckedView<const float> flows;

    explicit AdjacencyView(const WaterColumns& model)
        : offsets(lists(model).link_offsets), entries(lists(model).link_entries), active(lists(model).work.link_active), flows(lists(model).flows) {}

    // Calls fn(entry, flow) for every entry of s's list whose link is active.
    template <class Fn>
    void for_active_entries(std::uint32_t s, Fn&& fn) const {
        const std::uint32_t begin = offsets[s];
        const std::uint32_t end = offsets[std::size_t{s} + 1];
        QUARN_EXPECT(begin <= end && end <= entries.size, "link entry range in range");
        for (std::uint32_t k = begin; k < end; ++k) {
            const std::uint32_t entry = entries.data[k];
            const std::uint32_t link = entry >> 1;
            if (active[link] != 0)
                fn(entry, flows.data[link]);
        }
    }

    // The volume flowing into s over its active links, from -0.0.
    double net_inflow(std::uint32_t s) const {
        double net = -0.0;
        for_active_entries(s, [&](std::uint32_t entry, float flow) { net -= double(outgoing_flow(entry, flow)); });
        return net;
    }
};

// Surface levels of the active segments.
void compute_levels(WaterColumns& model, quarn_jobs::ParallelExecutor& pool) {
    pool.for_each_chunk(lists(model).work.active_segments.size(), kPassChunk, [&](std::size_t b, std::size_t e) {
        const CheckedView levels(lists(model).surface_levels);
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t s = lists(model).work.active_segments[i];
            levels[s] = model.surface_level(s);
        }
    });
}

// Queue items per chunk of the relaxation passes: queues are short, and a chunk of a pass costs
// about what a chunk of the other passes does only at this size.
constexpr std::size_t kQueueChunk = 512;

// The cap relaxation passes of one substep, together with the surface levels. A queued segment's
// new cap is relaxed_surface_cap: the mean of one term per neighbour. Volumes do not change during
// the passes, so each term is fixed except that of a queued neighbour with water in its top cell,
// which reads that neighbour's cap of the pass before; the first pass gathers the terms (a capped
// neighbour outside the queue keeps its cap, so its term is fixed too) and every pass sums them in
// order exactly as relaxed_surface_cap does, which keeps the results bit for bit. The passes hand
// their caps over in two lists by queue position, and the last one writes them into the model with
// the queued segments' levels; the levels of the other active segments, which the caps do not
// change, are computed in the first pass.
void relax_caps_and_levels(WaterColumns& model, quarn_jobs::ParallelExecutor& pool) {
    WaterColumnsLists& m = lists(model);
    const std::vector<std::uint32_t>& queue = m.work.cap_relax_queue;
    const std::uint32_t passes = m.config.cap_relax_passes;
    if (queue.empty() || passes == 0) {
        compute_levels(model, pool);
        return;
    }
    std::vector<std::uint32_t>& offsets = m.cap_term_offsets;
    offsets.resize(queue.size() + 1);
    offsets[0] = 0;
    for (std::size_t i = 0; i < queue.size(); ++i)
        offsets[i + 1] = offsets[i] + static_cast<std::uint32_t>(segment_entries(model, queue[i]).size());
    m.cap_terms.resize(offsets.back());
    // The queue positions, for the terms: an entry counts only while the queue holds its segment
    // there, so entries of earlier queues need no clearing.
    if (m.cap_slots.size() != m.segments.size())
        m.cap_slots.assign(m.segments.size(), WaterColumnsLists::kFixedCapTerm);
    for (std::uint32_t i = 0; i < queue.size(); ++i)
        checked(m.cap_slots, queue[i]) = i;
    m.cap_passes[0].resize(queue.size());
    m.cap_passes[1].resize(queue.size());
    const auto relaxed = [&](std::size_t i, auto&& current) {
        float sum = -0.0f;
        for (std::uint32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
            const WaterColumnsLists::CapTerm term = m.cap_terms[k];
            sum += term.neighbour == WaterColumnsLists::kFixedCapTerm ? term.value
                                                                      : max_num(current(term.neighbour), term.value);
        }
        const float top = float(checked(m.segments, queue[i]).top);
        const float cap = max_num(top, sum / float(offsets[i + 1] - offsets[i]));
        return std::isnan(cap) ? top : cap;
    };
    // Writes the final caps of queue items [b, e) and the levels of their segments.
    const auto finish = [&](std::size_t b, std::size_t e, const std::vector<float>& caps) {
        const CheckedView levels(m.surface_levels);
        for (std::size_t i = b; i < e; ++i) {
            checked(m.surface_caps, queue[i]) = caps[i];
            levels[queue[i]] = model.surface_level(queue[i]);
        }
    };
    const std::size_t queue_chunks = (queue.size() + kQueueChunk - 1) / kQueueChunk;
    const std::size_t level_chunks = (m.work.active_segments.size() + kPassChunk - 1) / kPassChunk;
    pool.for_each_chunk(queue_chunks + level_chunks, 1, [&](std::size_t chunk, std::size_t) {
        if (chunk >= queue_chunks) {
            const std::size_t b = (chunk - queue_chunks) * kPassChunk;
            const std::size_t e = std::min(b + kPassChunk, m.work.active_segments.size());
            const CheckedView levels(m.surface_levels);
            for (std::size_t i = b; i < e; ++i) {
                const std::uint32_t s = m.work.active_segments[i];
                levels[s] = model.surface_level(s);
            }
            return;
        }
        const std::size_t b = chunk * kQueueChunk, e = std::min(b + kQueueChunk, queue.size());
        for (std::size_t i = b; i < e; ++i) {
            WaterColumnsLists::CapTerm* term = m.cap_terms.data() + offsets[i];
            for (const std::uint32_t entry : segment_entries(model, queue[i])) {
                const SegmentLink& link = checked(m.links, entry >> 1);
                const std::uint32_t n = (entry & 1) != 0 ? link.segment_b : link.segment_a;
                const ColumnSegment& neighbour = checked(m.segments, n);
                const double volume = checked(m.volumes, n);
                if (!neighbour.open_top && top_cell_fill(neighbour, volume) > kAnyFill) {
                    const std::uint32_t slot = checked(m.cap_slots, n);
                    const bool queued = slot < queue.size() && queue[slot] == n;
                    *term++ = queued ? WaterColumnsLists::CapTerm{slot, float(neighbour.top)}
                                     : WaterColumnsLists::CapTerm{WaterColumnsLists::kFixedCapTerm,
                                                                  max_num(checked(m.surface_caps, n), float(neighbour.top))};
                } else {
                    *term++ = {WaterColumnsLists::kFixedCapTerm, float(volume) + float(neighbour.floor)};
                }
            }
            m.cap_passes[0][i] = relaxed(i, [&](std::uint32_t slot) { return checked(m.surface_caps, queue[slot]); });
        }
    });
    for (std::uint32_t pass = 1; pass < passes; ++pass) {
        const std::vector<float>& before = m.cap_passes[(pass - 1) & 1];
        std::vector<float>& after = m.cap_passes[pass & 1];
        const bool last = pass + 1 == passes;
        pool.for_each_chunk(queue.size(), kQueueChunk, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                after[i] = relaxed(i, [&](std::uint32_t slot) { return before[slot]; });
            if (last)
                finish(b, e, after);
        });
    }
    // With one pass, the caps are written by a pass of their own: the first one still reads them.
    if (passes == 1)
        pool.for_each_chunk(queue.size(), kQueueChunk, [&](std::size_t b, std::size_t e) { finish(b, e, m.cap_passes[0]); });
}

} // namespace

float WaterColumns::surface_level(std::uint32_t s) const {
    const ColumnSegment& segment = checked(segments, s);
    const double volume = checked(volumes, s);
    const float base = float(volume) + float(segment.floor);
    if (segment.open_top)
        return base;
    const double fill = top_cell_fill(segment, volume);
    if (fill > kAnyFill)
        return base + max_with(checked(surface_caps, s) - float(segment.top), 0.0f) * float(fill);
    return base;
}

float WaterColumns::link_wet_depth(std::uint32_t l, float surface_a, float surface_b) const {
    return opening_wet_depth(checked(links, l), surface_a, surface_b);
}

float WaterColumns::relaxed_surface_cap(std::uint32_t s) const {
    const std::span<const std::uint32_t> entries = segment_entries(*this, s);
    float sum = -0.0f;
    for (const std::uint32_t entry : entries) {
        const SegmentLink& link = checked(links, entry >> 1);
        const std::uint32_t n = (entry & 1) != 0 ? link.segment_b : link.segment_a;
        const ColumnSegment& neighbour = checked(segments, n);
        const double volume = checked(volumes, n);
        if (!neighbour.open_top && top_cell_fill(neighbour, volume) > kAnyFill)
            sum += max_num(checked(surface_caps, n), float(neighbour.top));
        else
            sum += float(volume) + float(neighbour.floor);
    }
    const float top = float(checked(segments, s).top);
    // Without links the mean is not a number and the cap falls back to the top.
    const float cap = max_num(top, sum / float(entries.size()));
    return std::isnan(cap) ? top : cap;
}

float WaterColumns::prepare_substeps() {
    quarn_jobs::ParallelExecutor& pool = quarn_jobs::current_executor();
    const auto pieces = pool.map_chunks(work.active_segments.size(), kPassChunk, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint32_t> queued;
        for (std::size_t i = b; i < e; ++i)
            if (caps_queued(*this, work.active_segments[i]))
                queued.push_back(work.active_segments[i]);
        return queued;
    });
    work.cap_relax_queue.clear();
    for (const auto& piece : pieces)
        work.cap_relax_queue.insert(work.cap_relax_queue.end(), piece.begin(), piece.end());

    compute_levels(*this, pool);

    chunk_maxima.assign((work.active_links.size() + kPassChunk - 1) / kPassChunk, 0.25f);
    pool.for_each_chunk(work.active_links.size(), kPassChunk, [&](std::size_t b, std::size_t e) {
        const CheckedView all_links(links);
        const CheckedView levels(surface_levels);
        float deepest = 0.25f;
        for (std::size_t i = b; i < e; ++i) {
            const SegmentLink& link = all_links[work.active_links[i]];
            deepest = detail::ordered_max(deepest, opening_wet_depth(link, levels[link.segment_a], levels[link.segment_b]));
        }
        chunk_maxima[b / kPassChunk] = deepest;
    });
    max_wet_depth = 0.25f;
    for (const float deepest : chunk_maxima)
        max_wet_depth = max_num(max_wet_depth, deepest);
    return max_wet_depth;
}

float WaterColumns::substep(float remaining) {
    quarn_jobs::ParallelExecutor& pool = quarn_jobs::current_executor();
    // Invariant 3, once per substep; the passes then check each index against these sizes.
    QUARN_EXPECT(volumes.size() == segments.size() && surface_caps.size() == segments.size() &&
                     surface_levels.size() == segments.size() && outflow_scales.size() == segments.size() &&
                     work.segment_frozen.size() == segments.size() && link_offsets.size() == segments.size() + 1 &&
                     flows.size() == links.size() && work.link_active.size() == links.size(),
                 "column water lists match the segments and links");

    // 1. and 2. Cap relaxation, each pass reading only the caps of the pass before it, and the
    // surface levels.
    relax_caps_and_levels(*this, pool);

    // 3. and 4. The substep length from the deepest wetted opening, and the derived factors.
    const float width = float(config.column_width);
    const float bound = width * config.cfl / std::sqrt(config.gravity * max_wet_depth * 1.25f);
    float h = std::fmin(remaining, bound);
    if (std::isnan(h))
        h = remaining;
    const std::uint32_t area = config.column_width * config.column_width;
    const double inv_area = 1.0 / double(area);
    const float keep = max_with(1.0f - h * config.damping, 0.0f);
    const double step = double(h);

    // 5. Flows: accelerated by the head across the wetted opening, damped; a dry opening stops.
    // The new flows go to a list of their own as well, which the limiter reads while it writes the
    // few limited flows back: so the limiter's application needs no pass of its own.
    const float gravity_step = h * config.gravity;
    const float min_wet = config.min_wet_depth;
    if (unlimited_flows.size() != links.size())
        unlimited_flows.resize(links.size());
    chunk_maxima.assign((work.active_links.size() + kPassChunk - 1) / kPassChunk, 0.25f);
    // The factors are captured by value: through references the compiler would reload them after
    // every store of a flow, which might alias them.
    pool.for_each_chunk(work.active_links.size(), kPassChunk, [&, gravity_step, min_wet, keep](std::size_t b, std::size_t e) {
        const CheckedView all_links(links);
        const CheckedView levels(surface_levels);
        const CheckedView all_flows(flows);
        const CheckedView new_flows(unlimited_flows);
        float deepest = 0.25f;
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t l = work.active_links[i];
            const SegmentLink& link = all_links[l];
            const float level_a = levels[link.segment_a];
            const float level_b = levels[link.segment_b];
            const float wet = opening_wet_depth(link, level_a, level_b);
            // A wetted depth is never NaN, so the plain ordered maximum does.
            deepest = detail::ordered_max(deepest, wet);
            const float bottom = float(link.bottom);
            const float head = max_with(level_a, bottom) - max_with(level_b, bottom);
            const float moved = (head * (gravity_step * wet) + all_flows[l]) * keep;
            const float flow = zero_below(moved, wet, min_wet);
            all_flows[l] = flow;
            new_flows.data[l] = flow;
        }
        chunk_maxima[b / kPassChunk] = deepest;
    });
    max_wet_depth = 0.25f;
    for (const float deepest : chunk_maxima)
        max_wet_depth = max_num(max_wet_depth, deepest);

    // 6. and 7. Outflow limiter: no segment sends away more than it holds. A flow is scaled by its
    // source's factor only, never by the factor of the segment it flows into, so a segment whose
    // factor is below 1 scales the flows of the links it is the source of: as segment_a when the
    // flow is positive, as segment_b otherwise (a zero flow too). Both ends of an active link are
    // active segments, so every limited flow is written by its source.
    pool.for_each_chunk(work.active_segments.size(), kPassChunk, [&](std::size_t b, std::size_t e) {
        const CheckedView offsets(link_offsets);
        const CheckedView entries(link_entries);
        const CheckedView active(work.link_active);
        const CheckedView new_flows(unlimited_flows);
        const CheckedView all_flows(flows);
        const CheckedView all_volumes(volumes);
        const CheckedView scales(outflow_scales);
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t s = work.active_segments[i];
            const std::uint32_t begin = offsets[s];
            const std::uint32_t end = offsets[std::size_t{s} + 1];
            QUARN_EXPECT(begin <= end && end <= entries.size, "link entry range in range");
            double out = 0.0;
            for (std::uint32_t k = begin; k < end; ++k) {
                const std::uint32_t entry = entries.data[k];
                if (active[entry >> 1] != 0)
                    out += double(max_with(outgoing_flow(entry, new_flows.data[entry >> 1]), 0.0f));
            }
            const double volume = all_volumes[s];
            const double planned = out * step * inv_area;
            const double scale = planned > volume ? std::max(volume, 0.0) / planned : 1.0;
            scales[s] = scale;
            if (scale >= 1.0)
                continue;
            for (std::uint32_t k = begin; k < end; ++k) {
                const std::uint32_t entry = entries.data[k];
                const std::uint32_t l = entry >> 1;
                const float flow = new_flows.data[l];
                // Entry bit 1: s is segment_a, the source of a positive flow.
                if (active[l] != 0 && (entry & 1) == std::uint32_t(flow > 0.0f))
                    all_flows.data[l] = float(double(flow) * scale);
            }
        }
    });

    // 8. Volumes of the segments that are not frozen.
    pool.for_each_chunk(work.active_segments.size(), kPassChunk, [&](std::size_t b, std::size_t e) {
        const AdjacencyView adjacency(*this);
        const CheckedView all_volumes(volumes);
        const CheckedView frozen(work.segment_frozen);
        for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t s = work.active_segments[i];
            if (frozen[s] != 0)
                continue;
            double& volume = all_volumes[s];
            volume = std::max(step * adjacency.net_inflow(s) * inv_area + volume, 0.0);
        }
    });

    // 9. What crosses into asleep regions gathers in their pending volume, in pair order.
    if (!work.boundary_pairs.empty()) {
        const AdjacencyView adjacency(*this);
        const std::vector<double> crossing = pool.map_collect(work.boundary_pairs.size(), kPassChunk, [&](std::size_t i) {
            return step * adjacency.net_inflow(work.boundary_pairs[i].first) * inv_area;
        });
        for (std::size_t i = 0; i < crossing.size(); ++i)
            checked(regions, work.boundary_pairs[i].second).pending_volume += crossing[i];
    }
    return h;
}

} // namespace quarn_fluid::columns
