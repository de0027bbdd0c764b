#pragma once
// The world's edit pipeline: the intent queue, the journal of published commits and the commit
// counter, in one owner. The world holds one and hands it a PipelineWorld each tick; the
// pipeline stages, commits and journals through that handle only, so nothing the pipeline does
// to the world can reach the pipeline again. Tick thread only.

#include <cstdint>
#include <expected>
#include <unordered_set>
#include <utility>
#include <vector>

#include <quarn_sim/intent/staging.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/pipeline_report.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/transfer/split_ops.hpp>

namespace quarn_sim {

class PipelineView;
class PipelineWorld;

class EditPipeline {
public:
    /// An empty journal; the first commit takes `commit_counter` (the world starts at 1).
    explicit EditPipeline(IntentQueue queue, std::uint64_t commit_counter = 1)
        : m_queue(std::move(queue)), m_commit_counter(commit_counter) {}

    /// IntentQueue::submit, the target resolved through `world`.
    std::expected<IntentOutcome, SubmitError> submit(IntentRequest request, const PipelineView& world) {
        return m_queue.submit(std::move(request), world);
    }

    /// Where the commit driver puts back an intent whose commit attempt was stale.
    enum class PutBack : std::uint8_t { Back, Front };

    /// The edit pipeline's step of the tick: stages up to class 1's running limit of intents
    /// inline in at most five passes and commits every good result. Does not fail.
    PipelineReport schedule(PipelineWorld world, std::uint64_t tick, TickTransferIds& transfers);

    /// Carries one staging result to a rejection, an evicted-geometry reload (the intent goes to
    /// `end_of_call`), a stale put-back (answers true) or a commit.
    bool drive_commit(PipelineWorld world, std::uint64_t tick, PendingIntent intent, StagingResult staged,
                      PipelineReport& report, std::vector<PendingIntent>& end_of_call,
                      std::unordered_set<TargetKey>& tick_contended, PutBack put_back, TickTransferIds& transfers);

    const IntentQueue& queue() const { return m_queue; }
    IntentQueue& queue() { return m_queue; }
    /// Appended by every commit, never otherwise changed.
    const Journal& journal() const { return m_journal; }
    /// The counter the next commit takes.
    std::uint64_t commit_counter() const { return m_commit_counter; }

private:
    IntentQueue m_queue;
    Journal m_journal;
    std::uint64_t m_commit_counter = 1;
};

} // namespace quarn_sim
