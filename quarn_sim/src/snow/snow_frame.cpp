/*
 * Builds the protocol frame for one snow key from the state, which it only reads. The cohorts
 * become surfaces first, and each mark is then converted and checked against those surfaces, so a
 * footprint goes out only with the surface it lies on. A key without cohorts gives a frame with no
 * surfaces and therefore no footprints.
 */
#include <quarn_sim/snow/snow_frame.hpp>

#include <algorithm>

namespace quarn_sim {

namespace {

// Frames carry depth in 1/65536 of a unit; a mark needs its surface above this.
constexpr std::uint16_t kFrameMarkDepth = 131;

bool frame_takes(const quarn_protocol::SnowSurfaceFrame& frame, const quarn_protocol::SnowFootprint& step) {
    if (step.fine_x > 249 || step.fine_z > 249 || step.foot > 1 || step.mark == 0 || step.id == 0)
        return false;
    // The first test must come first: the ticks are unsigned, and a mark later than the frame
    // would wrap to a huge age.
    if (step.tick > frame.tick || frame.tick - step.tick > quarn_protocol::kSnowFootprintMaxAgeTicks)
        return false;
    const unsigned column = quarn_protocol::snow_column_bit(step.x, step.z);
    return std::ranges::any_of(frame.surfaces, [&](const quarn_protocol::SnowSurface& s) {
        return s.key == step.surface_key && s.cohort_start == step.surface_start && s.y == step.y &&
               s.depth > kFrameMarkDepth && quarn_protocol::snow_mask_has(s.face_mask, column);
    });
}

} // namespace

// Identity and source revision become the surface key and start, the same pair snow_surface_frame
// writes for a cohort, which is how frame_takes matches them.
quarn_protocol::SnowFootprint snow_frame_footprint(const FootprintMark& mark) {
    quarn_protocol::SnowFootprint out;
    out.id = mark.sequence;
    out.surface_key = mark.identity.bytes();
    out.surface_start = mark.source_revision;
    out.x = mark.cell_x;
    out.y = mark.cell_y;
    out.z = mark.cell_z;
    out.fine_x = mark.offset_x();
    out.fine_z = mark.offset_z();
    out.heading = mark.heading;
    out.foot = mark.foot;
    out.tick = mark.tick;
    out.mark = mark.depth;
    return out;
}

quarn_protocol::SnowSurfaceFrame snow_surface_frame(const SnowState& snow, const SnowKey& key, std::uint64_t epoch,
                                                    std::uint64_t sequence, std::uint64_t tick) {
    quarn_protocol::SnowSurfaceFrame frame;
    frame.epoch = epoch;
    frame.tick = tick;
    frame.snapshot_sequence = sequence;
    frame.tile_x = key.tile_x;
    frame.tile_z = key.tile_z;
    frame.y = key.y;
    if (const std::vector<SnowCohort>* cohorts = snow.cohorts_of(key)) {
        frame.surfaces.reserve(cohorts->size());
        for (const SnowCohort& cohort : *cohorts) {
            quarn_protocol::SnowSurface& surface = frame.surfaces.emplace_back();
            surface.key = cohort.identity.bytes();
            surface.y = key.y;
            surface.cohort_start = cohort.source_revision;
            surface.surface_id = cohort.generation;
            surface.face_mask = cohort.columns;
            // The replay brings the depth to the last history tick without changing the cohort.
            // The shift drops the low 16 bits, so marks show from a replayed depth of 132 * 65536
            // = 8650752.
            surface.depth = static_cast<std::uint16_t>(snow.history().replay(cohort.depth, cohort.known_tick) >> 16);
        }
    }
    if (const auto marks = snow.marks().find(key); marks != snow.marks().end()) {
        frame.footprints.reserve(marks->second.size());
        for (const FootprintMark& mark : marks->second) {
            quarn_protocol::SnowFootprint step = snow_frame_footprint(mark);
            if (frame_takes(frame, step))
                frame.footprints.push_back(step);
        }
    }
    return frame;
}

} // namespace quarn_sim
