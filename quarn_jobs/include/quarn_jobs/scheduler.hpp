#pragma once
// One-shot jobs under per-class limits: five classes, each with a byte budget and count limits,
// served in class order 0..4 and inside a class by priority, then arrival. Outputs stay until
// the owner collects them. Single-threaded; JobPool wraps it for worker threads.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_jobs/token.hpp>

namespace quarn_jobs {

inline constexpr std::size_t kJobClasses = 5;
/// 0..=4.
using JobClass = std::uint8_t;
/// Four words that belong to the submitter and travel with the job unchanged.
using OwnerTag = std::array<std::uint64_t, 4>;

struct ClassLimits {
    std::uint64_t byte_budget = 0;
    /// Most jobs waiting in the class's pending list.
    std::uint32_t pending_limit = 0;
    /// Most jobs handed out and not completed.
    std::uint32_t running_limit = 0;
    /// Most jobs handed out and either running or completed but not yet collected.
    std::uint32_t outstanding_limit = 0;
    friend constexpr bool operator==(const ClassLimits&, const ClassLimits&) = default;
};

/// The limits every new scheduler starts with.
std::array<ClassLimits, kJobClasses> default_class_limits();

template <typename Output>
using JobFn = std::move_only_function<Output()>;

template <typename Output>
struct JobRequest {
    std::vector<AccessToken> tokens;
    OwnerTag owner_tag{};
    JobFn<Output> body;
    /// Bytes charged against the class's budget while the job is pending, running or uncollected.
    std::uint64_t cost = 0;
    JobClass job_class = 0;
    /// Higher is served first.
    std::uint8_t priority = 0;
};

struct JobTicket {
    std::uint64_t sequence = 0;
    JobClass job_class = 0;
    friend constexpr bool operator==(const JobTicket&, const JobTicket&) = default;
};

/// A refused submit; the request comes back with it.
template <typename Output>
struct JobSubmitError {
    struct QueueFull {
        JobClass job_class = 0;
        std::uint32_t pending = 0;
        std::uint32_t limit = 0;
        friend constexpr bool operator==(const QueueFull&, const QueueFull&) = default;
    };
    struct OverBudget {
        JobClass job_class = 0;
        std::uint64_t in_use = 0;
        std::uint64_t cost = 0;
        std::uint64_t budget = 0;
        friend constexpr bool operator==(const OverBudget&, const OverBudget&) = default;
    };
    struct ShuttingDown {
        friend constexpr bool operator==(const ShuttingDown&, const ShuttingDown&) = default;
    };

    std::variant<QueueFull, OverBudget, ShuttingDown> reason;
    JobRequest<Output> request;
};

template <typename Output>
struct ReadyJob {
    std::vector<AccessToken> tokens;
    OwnerTag owner_tag{};
    JobFn<Output> body;
    std::uint64_t sequence = 0;
    JobClass job_class = 0;
};

template <typename Output>
struct CompletedJob {
    Output output;
    std::uint64_t sequence = 0;
    std::uint64_t cost = 0;
    JobClass job_class = 0;
};

template <typename Output>
class JobScheduler {
public:
    /// Submit outcome: the ticket, or the refusal with the request handed back.
    using SubmitResult = std::variant<JobTicket, JobSubmitError<Output>>;

    JobScheduler() : m_limits(default_class_limits()) {}

    /// ShuttingDown once shutdown began; QueueFull when the class's pending list is at its limit;
    /// OverBudget when the cost exceeds what is left of the class's budget (cost 0 always fits).
    /// The latter two count as rejections of the class.
    SubmitResult submit(JobRequest<Output> request) {
        using Error = JobSubmitError<Output>;
        if (m_shutting_down)
            return Error{typename Error::ShuttingDown{}, std::move(request)};
        QUARN_EXPECT(request.job_class < kJobClasses, "job class is one of the five classes");
        const JobClass job_class = request.job_class;
        const ClassLimits& limits = m_limits[job_class];
        auto& pending = m_pending[job_class];
        if (pending.size() >= limits.pending_limit) {
            ++m_rejections[job_class];
            return Error{typename Error::QueueFull{job_class, saturate_u32(pending.size()), limits.pending_limit},
                         std::move(request)};
        }
        const std::uint64_t in_use = bytes_in_use(job_class);
        const std::uint64_t room = in_use >= limits.byte_budget ? 0 : limits.byte_budget - in_use;
        if (request.cost > room) {
            ++m_rejections[job_class];
            return Error{typename Error::OverBudget{job_class, in_use, request.cost, limits.byte_budget},
                         std::move(request)};
        }
        const std::uint64_t sequence = m_next_sequence++;
        pending.push_back(QueuedJob{std::move(request.tokens), request.owner_tag, std::move(request.body), sequence,
                                    request.cost, request.priority});
        return JobTicket{sequence, job_class};
    }

    /// The scheduling pass: the jobs handed out, class 0 first.
    std::vector<ReadyJob<Output>> schedule() {
        std::vector<ReadyJob<Output>> ready;
        for (std::size_t c = 0; c < kJobClasses; ++c) {
            const auto job_class = static_cast<JobClass>(c);
            std::uint32_t completed = 0;
            for (const CompletedJob<Output>& job : m_completed)
                completed += job.job_class == job_class ? 1 : 0;
            std::uint32_t running = 0;
            for (const auto& [sequence, job] : m_running)
                running += job.job_class == job_class ? 1 : 0;
            const std::uint32_t outstanding =
                completed > std::numeric_limits<std::uint32_t>::max() - running ? std::numeric_limits<std::uint32_t>::max()
                                                                                 : completed + running;
            const ClassLimits& limits = m_limits[c];
            const std::uint32_t allowed = std::min(saturating_sub(limits.outstanding_limit, outstanding),
                                                   saturating_sub(limits.running_limit, running));
            auto& pending = m_pending[c];
            for (std::uint32_t n = 0; n < allowed && !pending.empty(); ++n) {
                auto best = pending.begin();
                for (auto it = pending.begin() + 1; it != pending.end(); ++it)
                    if (it->priority > best->priority ||
                        (it->priority == best->priority && it->sequence < best->sequence))
                        best = it;
                QueuedJob job = std::move(*best);
                pending.erase(best);
                m_running.emplace(job.sequence,
                                  RunningJob{job.tokens, job.owner_tag, job.cost, job_class, job.priority});
                ready.push_back(ReadyJob<Output>{std::move(job.tokens), job.owner_tag, std::move(job.body),
                                                 job.sequence, job_class});
            }
        }
        return ready;
    }

    /// Records a handed-out job's output; a cancelled job's output is dropped.
    void complete(std::uint64_t sequence, Output output) {
        const auto running = m_running.find(sequence);
        QUARN_EXPECT(running != m_running.end(), "a completed job was handed out and not yet completed");
        const RunningJob entry = std::move(running->second);
        m_running.erase(running);
        if (m_cancelled.erase(sequence) != 0)
            return;
        m_completed.push_back(CompletedJob<Output>{std::move(output), sequence, entry.cost, entry.job_class});
    }

    /// The whole completed list; collected jobs no longer count against their class.
    std::vector<CompletedJob<Output>> take_completed() { return std::exchange(m_completed, {}); }

    /// Sets the shutdown flag and drops every pending job unrun, in class order.
    void begin_shutdown() {
        m_shutting_down = true;
        for (auto& pending : m_pending)
            pending.clear();
    }

    /// Puts a handed-out job that has not run back into its class's pending list, as it was
    /// before it was handed out.
    void give_back(ReadyJob<Output> job) {
        const auto running = m_running.find(job.sequence);
        QUARN_EXPECT(running != m_running.end(), "a job given back was handed out and not yet completed");
        const RunningJob entry = std::move(running->second);
        m_running.erase(running);
        m_pending[entry.job_class].push_back(QueuedJob{std::move(job.tokens), job.owner_tag, std::move(job.body),
                                                       job.sequence, entry.cost, entry.priority});
    }

    /// Forgets a job wherever it is: unrun in a pending list, handed out (its body ran or is
    /// dropped by the caller) or completed and uncollected. False when the scheduler holds no
    /// job under `sequence`.
    bool forget(std::uint64_t sequence) {
        m_cancelled.erase(sequence);
        if (m_running.erase(sequence) != 0)
            return true;
        for (auto& pending : m_pending)
            if (std::erase_if(pending, [&](const QueuedJob& job) { return job.sequence == sequence; }) != 0)
                return true;
        return std::erase_if(m_completed, [&](const CompletedJob<Output>& job) { return job.sequence == sequence; }) !=
               0;
    }

    /// Inline driving for an owner without a pool: schedule, run each handed-out job at once on
    /// this thread, complete it, then take the completed list. A body that throws is forgotten,
    /// the jobs handed out after it are given back unrun, and the error goes on to the caller:
    /// no job is left counted as running.
    std::vector<CompletedJob<Output>> run_inline() {
        std::vector<ReadyJob<Output>> ready = schedule();
        for (std::size_t i = 0; i < ready.size(); ++i) {
            try {
                complete(ready[i].sequence, ready[i].body());
            } catch (...) {
                forget(ready[i].sequence);
                for (std::size_t rest = i + 1; rest < ready.size(); ++rest)
                    give_back(std::move(ready[rest]));
                throw;
            }
        }
        return take_completed();
    }

    const std::array<ClassLimits, kJobClasses>& limits() const { return m_limits; }
    void set_limits(JobClass job_class, ClassLimits limits) { m_limits.at(job_class) = limits; }
    /// QueueFull and OverBudget refusals of the class.
    std::uint64_t rejections(JobClass job_class) const { return m_rejections.at(job_class); }
    std::size_t pending(JobClass job_class) const { return m_pending.at(job_class).size(); }
    std::size_t running() const { return m_running.size(); }
    bool shutting_down() const { return m_shutting_down; }

private:
    struct QueuedJob {
        std::vector<AccessToken> tokens;
        OwnerTag owner_tag{};
        JobFn<Output> body;
        std::uint64_t sequence = 0;
        std::uint64_t cost = 0;
        std::uint8_t priority = 0;
    };
    struct RunningJob {
        std::vector<AccessToken> tokens;
        OwnerTag owner_tag{};
        std::uint64_t cost = 0;
        JobClass job_class = 0;
        std::uint8_t priority = 0;
    };

    static std::uint32_t saturate_u32(std::size_t n) {
        return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(n);
    }
    static std::uint32_t saturating_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

    std::uint64_t bytes_in_use(JobClass job_class) const {
        std::uint64_t total = 0;
        auto add = [&total](std::uint64_t cost) {
            total = cost > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + cost;
        };
        for (const QueuedJob& job : m_pending[job_class])
            add(job.cost);
        for (const auto& [sequence, job] : m_running)
            if (job.job_class == job_class)
                add(job.cost);
        for (const CompletedJob<Output>& job : m_completed)
            if (job.job_class == job_class)
                add(job.cost);
        return total;
    }

    std::array<std::vector<QueuedJob>, kJobClasses> m_pending;
    std::vector<CompletedJob<Output>> m_completed;
    std::unordered_map<std::uint64_t, RunningJob> m_running;
    /// Sequence numbers whose output is discarded on completion.
    std::unordered_set<std::uint64_t> m_cancelled;
    std::array<ClassLimits, kJobClasses> m_limits;
    std::uint64_t m_next_sequence = 0;
    std::array<std::uint64_t, kJobClasses> m_rejections{};
    bool m_shutting_down = false;
};

} // namespace quarn_jobs
