#pragma once
// Shader modules, bind groups and compute pipelines. A bind group owns its descriptor pool, so
// dropping it (after the submissions that used it, which keep it alive) returns its descriptors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_gpu/types.hpp>

namespace quarn_gpu {

class Buffer;

enum class ShaderStage : std::uint32_t { None = 0, Vertex = 1 << 0, Fragment = 1 << 1, Compute = 1 << 2 };
template <>
inline constexpr bool kFlagSet<ShaderStage> = true;

enum class BindingType : std::uint8_t { Uniform, Storage, ReadOnlyStorage };

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    ShaderStage visibility = ShaderStage::None;
    BindingType type = BindingType::Uniform;
};

struct BindGroupLayoutDesc {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
public:
    virtual ~BindGroupLayout() = default;
    BindGroupLayout(const BindGroupLayout&) = delete;
    BindGroupLayout& operator=(const BindGroupLayout&) = delete;
    const BindGroupLayoutDesc& desc() const { return m_desc; }
    const std::string& label() const { return m_desc.label; }

protected:
    explicit BindGroupLayout(BindGroupLayoutDesc desc) : m_desc(std::move(desc)) {}

private:
    BindGroupLayoutDesc m_desc;
};

struct BufferBinding {
    std::uint32_t binding = 0;
    std::shared_ptr<Buffer> buffer;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;  ///< the rest of the buffer when absent
};

/// The whole buffer at a binding.
inline BufferBinding whole_buffer(std::uint32_t binding, std::shared_ptr<Buffer> buffer) {
    return BufferBinding{binding, std::move(buffer), 0, std::nullopt};
}

struct BindGroupDesc {
    std::string label;
    std::shared_ptr<BindGroupLayout> layout;
    std::vector<BufferBinding> entries;  ///< one per layout entry
};

class BindGroup {
public:
    virtual ~BindGroup() = default;
    BindGroup(const BindGroup&) = delete;
    BindGroup& operator=(const BindGroup&) = delete;
    const std::string& label() const { return m_label; }
    const std::shared_ptr<BindGroupLayout>& layout() const { return m_layout; }

protected:
    BindGroup(std::string label, std::shared_ptr<BindGroupLayout> layout)
        : m_label(std::move(label)), m_layout(std::move(layout)) {}

private:
    std::string m_label;
    std::shared_ptr<BindGroupLayout> m_layout;
};

class ShaderModule {
public:
    virtual ~ShaderModule() = default;
    ShaderModule(const ShaderModule&) = delete;
    ShaderModule& operator=(const ShaderModule&) = delete;
    const std::string& label() const { return m_label; }

protected:
    explicit ShaderModule(std::string label) : m_label(std::move(label)) {}

private:
    std::string m_label;
};

struct PipelineLayoutDesc {
    std::string label;
    std::vector<std::shared_ptr<BindGroupLayout>> groups;  ///< group i at index i
};

class PipelineLayout {
public:
    virtual ~PipelineLayout() = default;
    PipelineLayout(const PipelineLayout&) = delete;
    PipelineLayout& operator=(const PipelineLayout&) = delete;
    const PipelineLayoutDesc& desc() const { return m_desc; }

protected:
    explicit PipelineLayout(PipelineLayoutDesc desc) : m_desc(std::move(desc)) {}

private:
    PipelineLayoutDesc m_desc;
};

struct ComputePipelineDesc {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    std::shared_ptr<ShaderModule> module;
    std::string entry_point = "main";
};

class ComputePipeline {
public:
    virtual ~ComputePipeline() = default;
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;
    const std::string& label() const { return m_label; }
    const std::shared_ptr<PipelineLayout>& layout() const { return m_layout; }

protected:
    ComputePipeline(std::string label, std::shared_ptr<PipelineLayout> layout)
        : m_label(std::move(label)), m_layout(std::move(layout)) {}

private:
    std::string m_label;
    std::shared_ptr<PipelineLayout> m_layout;
};

/// Why a pipeline layout does not fit the device: the first limit it exceeds.
struct LayoutLimitError {
    std::string text;
    std::string_view message() const { return text; }
};

/// Checks the layout's groups and per-stage buffer counts against the limits. Errors: more groups
/// than max_bind_groups, more bindings in a group than max_bindings_per_bind_group, or more storage
/// or uniform buffers in one stage than the per-stage limits.
std::optional<LayoutLimitError> check_layout_limits(const PipelineLayoutDesc& desc, const Limits& limits);

} // namespace quarn_gpu
