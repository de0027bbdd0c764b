/*
 * Keeps the newest entries of a journal in memory, dropping the oldest once the limit is passed,
 * and insists that sequence numbers rise.
 */
#include <quarn_sim/journal/journal.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_sim/intent/edit_error.hpp>

namespace quarn_sim {

Journal::Journal(std::size_t kept) : m_kept(kept) { QUARN_EXPECT(kept > 0, "a journal holds at least one entry"); }

void Journal::append(JournalEntry entry) {
    // A high-water mark of 0 means no earlier number to compare with. Gaps are allowed: 9 may
    // follow 5, but a second 9 fails.
    if (m_high_water.value != 0 && entry.journal_seq <= m_high_water)
        quarn_core::invariant_failed(fmt::format("journal sequences must strictly increase: {} after high-water {}",
                                                 debug(entry.journal_seq), m_high_water.value));
    m_high_water = entry.journal_seq;
    m_entries.push_back(std::move(entry));
    if (m_entries.size() > m_kept)
        m_entries.pop_front();
}

} // namespace quarn_sim
