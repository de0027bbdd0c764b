/*
 * Holds a node's neighbour slots in a small inline array and moves them to a vector once more than
 * kInline are pushed. Entries keep no order, since removal fills the gap with the last entry. A
 * spilled list stays spilled, even when it empties.
 */
#include <quarn_structure/neighbour_list.hpp>

#include <algorithm>

namespace quarn_structure {

void NeighbourList::push(std::uint32_t slot) {
    switch (m_form) {
    case Form::Empty:
        m_form = Form::Inline;
        m_inline[0] = slot;
        m_count = 1;
        return;
    case Form::Inline:
        if (m_count < kInline) {
            m_inline[m_count++] = slot;
            return;
        }
        m_spilled.reserve(2 * kInline);
        m_spilled.assign(m_inline.begin(), m_inline.end());
        m_spilled.push_back(slot);
        m_count = 0;
        m_form = Form::Spilled;
        return;
    case Form::Spilled:
        m_spilled.push_back(slot);
        return;
    }
}

bool NeighbourList::remove_first(std::uint32_t slot) {
    if (m_form == Form::Spilled) {
        auto it = std::find(m_spilled.begin(), m_spilled.end(), slot);
        if (it == m_spilled.end())
            return false;
        *it = m_spilled.back();
        m_spilled.pop_back();
        return true;
    }
    auto* end = m_inline.data() + m_count;
    auto* it = std::find(m_inline.data(), end, slot);
    if (it == end)
        return false;
    *it = *(end - 1);
    // Falling back to Empty keeps the rule that an Inline list holds at least one slot.
    if (--m_count == 0)
        m_form = Form::Empty;
    return true;
}

} // namespace quarn_structure
