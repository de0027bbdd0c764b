#pragma once
// Reads the interface of an optimised SPIR-V module (which carries no names): descriptor bindings
// with their storage class and block member offsets, and input locations with their types, so
// tests can check a shader against the CPU records it is fed.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quarn_render::test {

enum class StorageClass : std::uint32_t { UniformConstant = 0, Input = 1, Uniform = 2, Output = 3, StorageBuffer = 12 };

/// A scalar or vector type: 'f' float, 'u' unsigned, 'i' signed, with its component count.
struct SpirvValueType {
    char kind = '?';
    std::uint32_t components = 0;
    friend bool operator==(const SpirvValueType&, const SpirvValueType&) = default;
};

struct SpirvBinding {
    StorageClass storage{};
    std::vector<std::uint32_t> offsets;  ///< member offsets of the block, empty for images and samplers
};

class SpirvInterface {
public:
    explicit SpirvInterface(std::span<const std::uint32_t> words) {
        for (std::size_t at = 5; at < words.size();) {
            std::uint32_t count = words[at] >> 16, op = words[at] & 0xFFFF;
            if (count == 0 || at + count > words.size())
                break;
            auto w = words.subspan(at, count);
            switch (op) {
            case 21: m_scalars[w[1]] = w[3] ? 'i' : 'u'; break;                          // OpTypeInt
            case 22: m_scalars[w[1]] = 'f'; break;                                       // OpTypeFloat
            case 23: m_vectors[w[1]] = {w[2], w[3]}; break;                              // OpTypeVector
            case 32: m_pointee[w[1]] = w[3]; break;                                      // OpTypePointer
            case 59: m_variables[w[2]] = {w[1], static_cast<StorageClass>(w[3])}; break;  // OpVariable
            case 71:                                                                     // OpDecorate
                if (count >= 4)
                    m_decorations[{w[1], w[2]}] = w[3];
                break;
            case 72:                                                                     // OpMemberDecorate
                if (count >= 5 && w[3] == 35)
                    m_offsets[w[1]][w[2]] = w[4];
                break;
            default: break;
            }
            at += count;
        }
    }

    /// Every descriptor by (set, binding).
    std::map<std::pair<std::uint32_t, std::uint32_t>, SpirvBinding> bindings() const {
        std::map<std::pair<std::uint32_t, std::uint32_t>, SpirvBinding> out;
        for (const auto& [id, var] : m_variables) {
            auto set = decoration(id, 34), bind = decoration(id, 33);
            if (!set || !bind)
                continue;
            SpirvBinding b{var.second, {}};
            if (auto it = m_offsets.find(pointee(var.first)); it != m_offsets.end())
                for (const auto& [member, offset] : it->second)
                    b.offsets.push_back(offset);
            out[{*set, *bind}] = b;
        }
        return out;
    }

    /// Every input variable with a location, by location.
    std::map<std::uint32_t, SpirvValueType> inputs() const {
        std::map<std::uint32_t, SpirvValueType> out;
        for (const auto& [id, var] : m_variables) {
            auto loc = decoration(id, 30);
            if (var.second != StorageClass::Input || !loc)
                continue;
            out[*loc] = value_type(pointee(var.first));
        }
        return out;
    }

private:
    std::optional<std::uint32_t> decoration(std::uint32_t id, std::uint32_t kind) const {
        auto it = m_decorations.find({id, kind});
        if (it == m_decorations.end())
            return std::nullopt;
        return it->second;
    }
    std::uint32_t pointee(std::uint32_t ptr) const {
        auto it = m_pointee.find(ptr);
        return it == m_pointee.end() ? 0 : it->second;
    }
    SpirvValueType value_type(std::uint32_t type) const {
        if (auto it = m_scalars.find(type); it != m_scalars.end())
            return {it->second, 1};
        if (auto it = m_vectors.find(type); it != m_vectors.end())
            return {value_type(it->second.first).kind, it->second.second};
        return {};
    }

    std::map<std::uint32_t, char> m_scalars;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> m_vectors;
    std::map<std::uint32_t, std::uint32_t> m_pointee;
    std::map<std::uint32_t, std::pair<std::uint32_t, StorageClass>> m_variables;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> m_decorations;
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> m_offsets;
};

} // namespace quarn_render::test
