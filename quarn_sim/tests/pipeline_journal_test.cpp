/*
 * Drives a Journal through append and checks three rules: each sequence must be above the highest
 * one taken so far, a size limit drops the oldest entries, and a refused append changes nothing.
 * The tests append through a helper that turns the journal's InvariantError into text, so
 * acceptance and the exact refusal message are compared the same way.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_sim/journal/journal.hpp>

namespace quarn_sim {
namespace {

// The id is offset by 100 so that a check cannot confuse the two fields: sequence 7 carries
// transaction id 107.
JournalEntry pipeline_journal_entry(std::uint64_t seq) {
    JournalEntry entry;
    entry.transaction.id = seq + 100;
    entry.journal_seq = quarn_core::JournalSeq{seq};
    return entry;
}

// Returns nullopt when the append was accepted. Only InvariantError is caught, so an exception of
// another type still fails the test.
std::optional<std::string> pipeline_journal_refusal(Journal& journal, std::uint64_t seq) {
    try {
        journal.append(pipeline_journal_entry(seq));
    } catch (const quarn_core::InvariantError& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

TEST(PipelineJournal, AppendsInOrderAndRaisesTheMark) {
    Journal journal;
    EXPECT_EQ(journal.high_water().value, 0u);
    // The jump from 2 to 7 shows that sequences must rise but need not be consecutive.
    for (std::uint64_t seq : {1u, 2u, 7u})
        EXPECT_EQ(pipeline_journal_refusal(journal, seq), std::nullopt);
    ASSERT_EQ(journal.entries().size(), 3u);
    EXPECT_EQ(journal.entries()[2].transaction.id, 107u);
    EXPECT_EQ(journal.high_water().value, 7u);
}

TEST(PipelineJournal, RefusesASequenceNotAboveTheMark) {
    struct Case {
        std::uint64_t seq;
        const char* text;
    };
    // The cases are equal to the mark, below it, and zero.
    const Case cases[] = {
        {5, "journal sequences must strictly increase: JournalSeq(5) after high-water 5"},
        {3, "journal sequences must strictly increase: JournalSeq(3) after high-water 5"},
        {0, "journal sequences must strictly increase: JournalSeq(0) after high-water 5"},
    };
    for (const Case& c : cases) {
        // A fresh journal per case keeps the mark at 5 for each one.
        Journal journal;
        ASSERT_EQ(pipeline_journal_refusal(journal, 5), std::nullopt);
        EXPECT_EQ(pipeline_journal_refusal(journal, c.seq), std::string(c.text)) << c.seq;
        EXPECT_EQ(journal.entries().size(), 1u);
        EXPECT_EQ(journal.high_water().value, 5u);
    }
}

TEST(PipelineJournal, HoldsTheNewestEntriesAndStillRefusesAnOldSequence) {
    Journal journal(3);
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
        ASSERT_EQ(pipeline_journal_refusal(journal, seq), std::nullopt) << seq;
        // Checked after every append, so the limit may not be exceeded even briefly between calls.
        EXPECT_LE(journal.entries().size(), 3u) << seq;
    }
    ASSERT_EQ(journal.entries().size(), 3u);
    // Ten appends with room for three leave sequences 8, 9 and 10.
    EXPECT_EQ(journal.entries().front().journal_seq.value, 8u);
    EXPECT_EQ(journal.entries().back().transaction.id, 110u);
    EXPECT_EQ(journal.high_water().value, 10u);
    // The mark is not the oldest entry held: a sequence that was let go is refused all the same.
    EXPECT_EQ(pipeline_journal_refusal(journal, 4),
              std::string("journal sequences must strictly increase: JournalSeq(4) after high-water 10"));
    EXPECT_EQ(journal.entries().size(), 3u);
}

TEST(PipelineJournal, AnEmptyJournalTakesAnySequence) {
    // The mark 0 means "empty", so the first entry is never refused here; publication is what
    // keeps a sequence of 0 out.
    Journal journal;
    EXPECT_EQ(pipeline_journal_refusal(journal, 0), std::nullopt);
    // The size is checked because a mark of 0 could not tell a stored entry 0 from an empty
    // journal.
    EXPECT_EQ(journal.entries().size(), 1u);
}

} // namespace
} // namespace quarn_sim
