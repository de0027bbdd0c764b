/*
 * Builds the GPU objects for a chain of three compute passes over a cell grid: trace writes
 * radiances, denoise reads those and writes a second buffer, and temporal reads that one and
 * writes the history. IndirectPipeline holds the layouts and pipelines and has to exist first,
 * because IndirectResources builds its bind groups against those layouts. The three passes share
 * one layout, so the chain is formed only by which buffer each bind group puts in the input and
 * output slots. Nothing here records or submits a pass.
 */
#include <quarn_render/indirect.hpp>

#include <chrono>

#include <quarn_core/expect.hpp>
#include <quarn_render/diagnostics.hpp>
#include <quarn_render/light_records.hpp>
#include <quarn_render/shaders/kIndirectDenoiseCompute.hpp>
#include <quarn_render/shaders/kIndirectTemporalCompute.hpp>
#include <quarn_render/shaders/kIndirectTraceCompute.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

IndirectPipeline IndirectPipeline::create(Device& device) {
    using enum BindingType;
    IndirectPipeline p;
    // Slot 2 is the pass input and slot 3 its output, while 0, 1 and 4 hold the cells, materials
    // and globals that stay the same for the three passes. The numbering must agree with the
    // compute lambda in IndirectResources::create.
    p.compute_layout = device.create_bind_group_layout(
        {"quarn-t13-indirect-compute-layout",
         {{0, ShaderStage::Compute, ReadOnlyStorage},
          {1, ShaderStage::Compute, ReadOnlyStorage},
          {2, ShaderStage::Compute, ReadOnlyStorage},
          {3, ShaderStage::Compute, Storage},
          {4, ShaderStage::Compute, Uniform}}});
    p.display_layout = device.create_bind_group_layout(
        {"quarn-t13-indirect-display-layout",
         {texel_buffer_entry(0, ShaderStage::Fragment, TextureSampleType::Float), {1, ShaderStage::Fragment, Uniform}}});
    // SPIR-V holds one entry point per module, so each stage is its own module of one label.
    auto trace_module = device.create_shader_module("quarn-t13-indirect-shader", shaders::kIndirectTraceCompute);
    auto denoise_module = device.create_shader_module("quarn-t13-indirect-shader", shaders::kIndirectDenoiseCompute);
    auto temporal_module = device.create_shader_module("quarn-t13-indirect-shader", shaders::kIndirectTemporalCompute);
    auto layout = device.create_pipeline_layout({"quarn-t13-indirect-pipeline-layout", {p.compute_layout}});
    QUARN_EXPECT(layout.has_value(), "the indirect layout fits the baseline limits");
    // Has to be set before build runs, since the lambda reads p.pipeline_layout.
    p.pipeline_layout = *layout;
    auto build = [&](const char* label, const std::shared_ptr<ShaderModule>& module) {
        probe_log(probe_lines::indirect_compute(label));
        return device.create_compute_pipeline({label, p.pipeline_layout, module, "main"});
    };
    p.trace = build("quarn-t13-trace-pipeline", trace_module);
    p.denoise = build("quarn-t13-denoise-pipeline", denoise_module);
    p.temporal = build("quarn-t14-temporal-pipeline", temporal_module);
    probe_log(probe_lines::kIndirectDone);
    return p;
}

// Allocates every buffer before making the first bind group and returns the refusal if one can't
// be had. A null source is allowed: has_source is then false and the buffers shrink to one cell, 4
// bytes of cells and 16 bytes per radiance buffer, so the bind groups can still be built.
std::expected<IndirectResources, AllocationError>
IndirectResources::create(Device& device, const IndirectPipeline& pipeline, const OccupancyCache* source,
                          const std::shared_ptr<Buffer>& materials) {
    auto start = std::chrono::steady_clock::now();
    IndirectResources r;
    r.has_source = source != nullptr;
    r.cell_count = r.has_source ? kOccupancyCellCount : 1;
    BufferMaker make{device, {}};
    if (!make(r.cells, {"quarn-t13-occupancy-material-cells", 4 * r.cell_count,
                        BufferUsage::Storage | BufferUsage::CopyDst}))
        return make.refusal();
    if (source != nullptr)
        device.write_buffer(r.cells, 0, as_bytes(source->cells()));
    auto radiances = [&](std::shared_ptr<Buffer>& into, const char* label) {
        // Sixteen bytes a cell is one Rgba32Float texel, the format through which the display
        // groups view the same buffer.
        return make(into, {label, 16 * r.cell_count,
                           BufferUsage::Storage | BufferUsage::TexelBuffer | BufferUsage::CopySrc});
    };
    // The chain of && stops at the first refusal, so that is the one reported.
    if (!(radiances(r.traced, "quarn-t13-traced-radiances") && radiances(r.denoised, "quarn-t13-denoised-radiances") &&
          radiances(r.history, "quarn-t14-history-radiances") &&
          make(r.unused_trace_source, {"quarn-t13-unused-trace-source", 16, BufferUsage::Storage}) &&
          make(r.globals, {"quarn-t13-indirect-globals", sizeof(IndirectGlobals),
                           BufferUsage::Uniform | BufferUsage::CopyDst})))
        return make.refusal();
    IndirectGlobals g = indirect_globals(source != nullptr ? &source->origin() : nullptr);
    device.write_buffer(r.globals, 0, std::as_bytes(std::span(&g, 1)));

    auto compute = [&](const char* label, const std::shared_ptr<Buffer>& from, const std::shared_ptr<Buffer>& to) {
        return device.create_bind_group({label, pipeline.compute_layout,
                                         {whole_buffer(0, r.cells), whole_buffer(1, materials), whole_buffer(2, from),
                                          whole_buffer(3, to), whole_buffer(4, r.globals)}});
    };
    // The trace pass takes no earlier radiance, yet the shared layout demands a buffer in slot 2,
    // so a 16-byte filler goes there.
    r.trace_bind = compute("quarn-t13-trace-bind", r.unused_trace_source, r.traced);
    r.denoise_bind = compute("quarn-t13-denoise-bind", r.traced, r.denoised);
    r.temporal_bind = compute("quarn-t14-temporal-bind", r.denoised, r.history);
    auto display = [&](const char* label, const std::shared_ptr<Buffer>& radiance) {
        return device.create_bind_group({label,
                                         pipeline.display_layout,
                                         {whole_buffer(1, r.globals)},
                                         {},
                                         {},
                                         {whole_texel_buffer(0, radiance, TextureFormat::Rgba32Float)}});
    };
    // Both display groups use one layout, so a caller can show the denoised or the history
    // radiances by switching the group alone.
    r.display_bind = display("quarn-t13-display-bind", r.denoised);
    r.history_display_bind = display("quarn-t14-history-display-bind", r.history);
    // Measures CPU time for allocation, queued writes and bind groups, not the GPU passes.
    r.build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
}

} // namespace quarn_render
