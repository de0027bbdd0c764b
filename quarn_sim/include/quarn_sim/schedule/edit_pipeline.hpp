#pragma once
// The world's edit pipeline: the intent queue, the journal of published commits and the commit
// counter, in one owner. The world holds one and hands it a PipelineWorld each tick; the
// pipeline stages, commits and journals through that handle only, so nothing the pipeline does
// to the world can reach the pipeline again. Tick thread only.

#include <algorithm>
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
struct ScheduleCall;

class EditPipeline {
public:
    /// An empty journal; the first commit takes `commit_counter` (the world starts at 1).
    explicit EditPipeline(IntentQueue queue, std::uint64_t commit_counter = 1)
        : m_queue(std::move(queue)), m_commit_counter(commit_counter) {}

    /// The callers' door, IntentQueue::submit: an id with the world's own bit is refused.
    std::expected<IntentOutcome, SubmitError> submit(IntentRequest request, const PipelineView& world,
                                                     MonotonicInstant now) {
        return m_queue.submit(std::move(request), world, now);
    }
    /// The world's own door: the id gets the world's own bit, then the request goes into the
    /// queue as a caller's would, with the same refusals but SystemRequestId.
    std::expected<IntentOutcome, SubmitError> submit_own(IntentRequest request, const PipelineView& world,
                                                         MonotonicInstant now) {
        request.id.value |= kSystemRequestBit;
        return m_queue.submit_own(std::move(request), world, now);
    }

    /// Where the commit driver puts back an intent whose commit attempt was stale.
    enum class PutBack : std::uint8_t { Back, Front };

    /// The edit pipeline's step of the tick: stages up to class 1's running limit of intents
    /// inline in at most five passes and commits every good result. With an attached pool it
    /// collects what the workers finished, commits it and hands out at most one intent (or,
    /// with nothing to stage, one prewarm of the terrain's index), never waiting. An error that
    /// escapes an intent's staging or its commit is that intent's rejection ("staging failed: "
    /// or "commit failed: " and the error's text) and the report keeps everything committed
    /// before it; after a failed commit, which may have changed the world part way, the call
    /// ends with its other intents back in `pending` and no job of the call left running.
    PipelineReport schedule(PipelineWorld world, std::uint64_t tick, TickTransferIds& transfers);

    /// Carries one staging result to a rejection, an evicted-geometry reload (the intent goes to
    /// `end_of_call`), a stale put-back (answers true) or a commit.
    bool drive_commit(PipelineWorld world, std::uint64_t tick, PendingIntent intent, StagingResult staged,
                      PipelineReport& report, std::vector<PendingIntent>& end_of_call,
                      std::unordered_set<TargetKey>& tick_contended, PutBack put_back, TickTransferIds& transfers);

    const IntentQueue& queue() const { return m_queue; }
    IntentQueue& queue() { return m_queue; }
    /// Appended by every commit, holding the newest kJournalKept of them.
    const Journal& journal() const { return m_journal; }
    /// The counter the next commit takes.
    std::uint64_t commit_counter() const { return m_commit_counter; }
    /// Lets the next commit take at least `commit_counter`: for a pipeline that carries on the
    /// count of another's. It never lowers the counter.
    void raise_commit_counter(std::uint64_t commit_counter) {
        m_commit_counter = std::max(m_commit_counter, commit_counter);
    }
    /// The one clock of the pipeline: submissions, staging dispatch and collection, and commit
    /// times all read it. The process's steady clock unless a test sets one.
    MonotonicInstant now() const { return m_clock(); }
    void set_clock(MonotonicClock clock) { m_clock = std::move(clock); }

private:
    /// What became of one staging output.
    enum class Driven : std::uint8_t { Settled, PutBack, CallEnds };

    /// drive_commit for a staging output; a failed staging is rejected with its text, and an
    /// error out of the commit rejects the intent and ends the call.
    Driven drive_output(PipelineWorld world, std::uint64_t tick, PendingIntent intent, StagingOutput output,
                      ScheduleCall& call, PutBack put_back, TickTransferIds& transfers);
    void schedule_pooled(PipelineWorld world, std::uint64_t tick, ScheduleCall& call, TickTransferIds& transfers);
    /// One finished pooled job: a prewarm refreshes the warm cache, a staging result is checked
    /// and driven.
    Driven collect_pooled(PipelineWorld world, std::uint64_t tick, quarn_jobs::CompletedJob<PooledOutput> done,
                        ScheduleCall& call, TickTransferIds& transfers);

    IntentQueue m_queue;
    Journal m_journal;
    std::uint64_t m_commit_counter = 1;
    MonotonicClock m_clock = [] { return std::chrono::steady_clock::now(); };
};

} // namespace quarn_sim
