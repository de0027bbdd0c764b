#pragma once
// Diagnostics that cost nearly nothing while off and never fail their caller.

#include <string>
#include <string_view>

namespace quarn_render {

/// Variable naming the pipeline-creation probe log file.
inline constexpr const char* kProbeLogVariable = "QUARN_PROBE_LOG";
/// Variable whose presence switches on the light cache's sweep-trace lines.
inline constexpr const char* kSweepTraceVariable = "QUARN_SWEEP_TRACE";

/// Appends the line and "\n" to the probe log and forces it to storage, so that after a driver crash
/// inside pipeline creation the last line names the step under way. Off when the variable is absent
/// or not valid UTF-8; every failure is dropped.
void probe_log(std::string_view line);

/// Whether QUARN_SWEEP_TRACE was present at the first query (never looked up again).
bool sweep_trace_enabled();

/// Milliseconds since the process-wide trace origin, taken by the first caller.
double trace_time_ms();

} // namespace quarn_render

namespace quarn_render::probe_lines {

// The lines the pipeline set-up writes, in order; the back end's call names are part of the texts.
inline constexpr std::string_view kSceneIndirect =
    "ScenePipeline::new: IndirectPipeline::new (3x vkCreateComputePipelines)";
inline constexpr std::string_view kIndirectDone = "  IndirectPipeline::new: all 3 compute pipelines OK";
inline constexpr std::string_view kSceneOpaque = "ScenePipeline::new: vkCreateGraphicsPipelines(opaque)";
inline constexpr std::string_view kSceneShadow = "ScenePipeline::new: vkCreateGraphicsPipelines(shadow)";
inline constexpr std::string_view kSceneToneMap = "ScenePipeline::new: vkCreateGraphicsPipelines(tone_map)";
inline constexpr std::string_view kSceneDone = "ScenePipeline::new: all pipelines OK (3 compute + 9 graphics)";

/// The line before one compute pipeline of the indirect set, named by the label it receives.
std::string indirect_compute(std::string_view pipeline_label);

} // namespace quarn_render::probe_lines
