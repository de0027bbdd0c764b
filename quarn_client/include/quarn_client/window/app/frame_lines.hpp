#pragma once
// The frame's opt-in diagnostic lines on standard error, each ending in a line break; times in
// milliseconds, printed with a fixed number of digits after the point.

#include <cstdint>
#include <string>

namespace quarn_client::window::app {

/// "quarn-frame-csv: t,handler,acquire,submit,water rects".
std::string frame_csv_line(double t_ms, float handler_ms, float acquire_ms, float submit_ms, std::uint32_t water_rects);

struct FrameTraceTimes {
    float handler_ms = 0;
    float render_ms = 0;
    float acquire_ms = 0;
    float submit_ms = 0;
    float present_ms = 0;
};

/// "quarn-frame-trace: t=.. handler .. ms = render .. (acquire .., submit .., present ..) + other ..",
/// other being the handler time less the render time.
std::string frame_trace_line(double t_ms, const FrameTraceTimes& times);

/// The frame's "other" time: the handler time less its waits for the surface image and for
/// presentation, at least 0.
float frame_other_ms(float handler_ms, float acquire_ms, float present_ms);

/// "quarn-frame-work: t=.. terrain upload N chunks .. ms".
std::string frame_work_line(double t_ms, std::size_t chunks, float upload_ms);

} // namespace quarn_client::window::app
