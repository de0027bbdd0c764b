#pragma once
// The edges of one graph node: up to six slot numbers inline, more in a growable list.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_structure {

class NeighbourList {
public:
    enum class Form : std::uint8_t { Empty, Inline, Spilled };

    static constexpr std::size_t kInline = 6;

    Form form() const { return m_form; }
    std::size_t size() const { return m_form == Form::Spilled ? m_spilled.size() : m_count; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint32_t> entries() const {
        if (m_form == Form::Spilled)
            return m_spilled;
        return {m_inline.data(), m_count};
    }

    /// Appends without deduplicating; a seventh entry moves the list to the spilled form.
    void push(std::uint32_t slot);
    /// Removes the first occurrence by moving the last entry into its place; false when absent.
    /// An inline list that becomes empty is empty again; a spilled list stays spilled.
    bool remove_first(std::uint32_t slot);

private:
    Form m_form = Form::Empty;
    std::uint8_t m_count = 0;
    std::array<std::uint32_t, kInline> m_inline{};
    std::vector<std::uint32_t> m_spilled;
};

} // namespace quarn_structure
