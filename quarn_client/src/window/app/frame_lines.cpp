/*
 * Turns frame timings into newline-terminated log lines with fixed decimals, and works out how
 * much of a handler's time was spent outside acquire and present.
 */
#include <quarn_client/window/app/frame_lines.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace quarn_client::window::app {

// A precision without the f type counts significant digits, which prints 20345.1 as "2e+04".

std::string frame_csv_line(double t_ms, float handler_ms, float acquire_ms, float submit_ms, std::uint32_t water_rects) {
    return fmt::format("quarn-frame-csv: {:.1f},{:.2f},{:.2f},{:.2f},{}\n", t_ms, handler_ms, acquire_ms, submit_ms,
                       water_rects);
}

std::string frame_trace_line(double t_ms, const FrameTraceTimes& times) {
    // The last figure is derived here and not clamped: handler 16.0 with render 12.5 prints other
    // 3.5.
    return fmt::format("quarn-frame-trace: t={:.1f} handler {:.1f} ms = render {:.1f} (acquire {:.1f}, submit {:.1f}, "
                       "present {:.1f}) + other {:.1f}\n",
                       t_ms, times.handler_ms, times.render_ms, times.acquire_ms, times.submit_ms, times.present_ms,
                       times.handler_ms - times.render_ms);
}

std::string frame_work_line(double t_ms, std::size_t chunks, float upload_ms) {
    return fmt::format("quarn-frame-work: t={:.1f} terrain upload {} chunks {:.1f} ms\n", t_ms, chunks, upload_ms);
}

// Floors the remainder at zero: 16 - 10 - 4 gives 2, while 16 - 12 - 5 gives 0 instead of -1.
float frame_other_ms(float handler_ms, float acquire_ms, float present_ms) {
    return std::max(0.0f, handler_ms - acquire_ms - present_ms);
}

} // namespace quarn_client::window::app
