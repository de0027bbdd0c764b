/*
 * Checks how JobScheduler admits, orders and limits jobs, from the caller's side. A job passes
 * from submit to schedule, which hands out its body; the caller runs it and reports to complete,
 * and take_completed collects the output. run_inline covers the steps after submit in one call.
 * Each test has its own scheduler, but its steps build on one another, so their order matters.
 */
#include <quarn_jobs/scheduler.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quarn_jobs {
namespace {

using SchedulerOfInts = JobScheduler<int>;

// The output doubles as the first owner tag word, so a request handed back can be recognised by
// its tag and by running its body. Cost 0 keeps the budget out of the way.
JobRequest<int> scheduler_job(JobClass job_class, std::uint8_t priority, int output, std::uint64_t cost = 0) {
    return JobRequest<int>{{}, {static_cast<std::uint64_t>(output), 0, 0, 0}, [output] { return output; }, cost, job_class, priority};
}

TEST(Scheduler, DefaultLimits) {
    const auto limits = default_class_limits();
    // The four limits in order: the cost budget, the jobs that may wait, the jobs that may run at
    // once, and the jobs that may be handed out but not yet collected.
    EXPECT_EQ(limits[0], (ClassLimits{67'108'864, 256, 8, 256}));
    EXPECT_EQ(limits[1], (ClassLimits{33'554'432, 512, 16, 512}));
    EXPECT_EQ(limits[2], (ClassLimits{67'108'864, 256, 8, 256}));
    EXPECT_EQ(limits[3], (ClassLimits{33'554'432, 256, 8, 256}));
    EXPECT_EQ(limits[4], (ClassLimits{134'217'728, 1024, 8, 1024}));
    EXPECT_EQ(SchedulerOfInts().limits(), limits);
}

TEST(Scheduler, SixteenClassOneAndEightOtherJobsOutAtOnceClassZeroFirst) {
    SchedulerOfInts scheduler;
    // Class 4 first and at the highest priority: class order still wins.
    for (int c = 4; c >= 0; --c)
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(std::holds_alternative<JobTicket>(
                scheduler.submit(scheduler_job(static_cast<JobClass>(c), static_cast<std::uint8_t>(255 - c), c))));
    // Twenty jobs a class exceed every running limit, so one call hands out 8 + 16 + 8 + 8 + 8 =
    // 48 and leaves 52 waiting. The second call finds the slots taken.
    auto ready = scheduler.schedule();
    std::vector<int> classes;
    for (const ReadyJob<int>& job : ready)
        classes.push_back(job.job_class);
    std::vector<int> expected;
    for (int c = 0; c < 5; ++c)
        expected.insert(expected.end(), c == 1 ? 16 : 8, c);
    EXPECT_EQ(classes, expected);
    EXPECT_TRUE(scheduler.schedule().empty());
    // One completion frees one running slot of its class, collected or not.
    scheduler.complete(ready[0].sequence, 0);
    auto next = scheduler.schedule();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].job_class, 0);
}

TEST(Scheduler, RefusalsHandTheRequestBack) {
    SchedulerOfInts scheduler;
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(std::holds_alternative<JobTicket>(scheduler.submit(scheduler_job(1, 0, i))));
    auto full = scheduler.submit(scheduler_job(1, 0, 99));
    ASSERT_TRUE(std::holds_alternative<JobSubmitError<int>>(full));
    auto& error = std::get<JobSubmitError<int>>(full);
    EXPECT_EQ(std::get<JobSubmitError<int>::QueueFull>(error.reason), (JobSubmitError<int>::QueueFull{1, 512, 512}));
    EXPECT_EQ(error.request.body(), 99);
    EXPECT_EQ(error.request.owner_tag[0], 99u);
    EXPECT_EQ(scheduler.rejections(1), 1u);

    // Class 3: 32 MiB. A full budget refuses one more byte but never a job of cost 0.
    const std::uint64_t budget = 33'554'432;
    ASSERT_TRUE(std::holds_alternative<JobTicket>(scheduler.submit(scheduler_job(3, 0, 1, budget))));
    auto over = scheduler.submit(scheduler_job(3, 0, 2, 1));
    ASSERT_TRUE(std::holds_alternative<JobSubmitError<int>>(over));
    EXPECT_EQ(std::get<JobSubmitError<int>::OverBudget>(std::get<JobSubmitError<int>>(over).reason),
              (JobSubmitError<int>::OverBudget{3, budget, 1, budget}));
    // The earlier job's 33,554,432 is now charged against a budget of 16,777,216. A check of the
    // total alone would refuse the next job; cost 0 has to pass even so.
    scheduler.set_limits(3, {budget / 2, 256, 8, 256});
    EXPECT_TRUE(std::holds_alternative<JobTicket>(scheduler.submit(scheduler_job(3, 0, 3, 0))));
    EXPECT_EQ(scheduler.rejections(3), 1u);
    // Running and uncollected jobs still count against the budget.
    scheduler.set_limits(3, {budget, 256, 8, 256});
    auto ready = scheduler.schedule();
    for (ReadyJob<int>& job : ready)
        scheduler.complete(job.sequence, job.body());
    EXPECT_TRUE(std::holds_alternative<JobSubmitError<int>>(scheduler.submit(scheduler_job(3, 0, 4, 1))));
    (void)scheduler.take_completed();
    EXPECT_TRUE(std::holds_alternative<JobTicket>(scheduler.submit(scheduler_job(3, 0, 5, 1))));

    // Class 1 still has 512 - 16 = 496 jobs waiting, as the schedule call above took 16. Shutdown
    // empties that queue, and a refusal it causes is not counted as a rejection.
    scheduler.begin_shutdown();
    auto down = scheduler.submit(scheduler_job(0, 0, 6));
    ASSERT_TRUE(std::holds_alternative<JobSubmitError<int>>(down));
    EXPECT_TRUE(std::holds_alternative<JobSubmitError<int>::ShuttingDown>(std::get<JobSubmitError<int>>(down).reason));
    EXPECT_EQ(scheduler.rejections(0), 0u);
    EXPECT_EQ(scheduler.pending(1), 0u);
}

TEST(Scheduler, PriorityThenArrival) {
    SchedulerOfInts scheduler;
    // With one running slot, each schedule call hands out a single job and shows the order step by
    // step.
    scheduler.set_limits(2, {1 << 20, 256, 1, 256});
    // Pairs of priority and output, the outputs numbered by arrival. The higher priority goes
    // first, so the 9s (3, 5) precede the 5s (1, 2, 4).
    const std::pair<std::uint8_t, int> jobs[] = {{5, 1}, {5, 2}, {9, 3}, {5, 4}, {9, 5}};
    for (const auto& [priority, output] : jobs)
        (void)scheduler.submit(scheduler_job(2, priority, output));
    std::vector<int> order;
    for (int n = 0; n < 5; ++n) {
        auto ready = scheduler.schedule();
        ASSERT_EQ(ready.size(), 1u);
        const int output = ready[0].body();
        order.push_back(output);
        scheduler.complete(ready[0].sequence, output);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 5, 1, 2, 4}));
}

TEST(Scheduler, OutstandingLimitHoldsUntilCollection) {
    SchedulerOfInts scheduler;
    scheduler.set_limits(4, {1 << 20, 1024, 8, 2});
    for (int i = 0; i < 3; ++i)
        (void)scheduler.submit(scheduler_job(4, 0, i));
    auto first = scheduler.schedule();
    ASSERT_EQ(first.size(), 2u);
    for (ReadyJob<int>& job : first)
        scheduler.complete(job.sequence, job.body());
    EXPECT_EQ(scheduler.running(), 0u);
    // No job is running, yet the third stays queued because two finished outputs await collection
    // and the outstanding limit is 2.
    EXPECT_TRUE(scheduler.schedule().empty());
    const auto collected = scheduler.take_completed();
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0].output, 0);
    EXPECT_EQ(collected[1].output, 1);
    EXPECT_EQ(scheduler.schedule().size(), 1u);
}

TEST(Scheduler, InlineCycleRunsAndCollectsInOneCall) {
    SchedulerOfInts scheduler;
    // The body captures a copy of this pointer, so the use count stays above 1 for as long as the
    // scheduler keeps the body.
    auto owned = std::make_shared<int>(41);
    const auto ticket = scheduler.submit(JobRequest<int>{{}, {}, [owned] { return *owned + 1; }, 0, 1, 128});
    ASSERT_TRUE(std::holds_alternative<JobTicket>(ticket));
    const auto completed = scheduler.run_inline();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].output, 42);
    EXPECT_EQ(completed[0].sequence, std::get<JobTicket>(ticket).sequence);
    EXPECT_EQ(completed[0].job_class, 1);
    EXPECT_EQ(scheduler.running(), 0u);
    // The handed-out body was dropped after its run: nothing holds the capture any more.
    EXPECT_EQ(owned.use_count(), 1);
}


TEST(Scheduler, AnInlineBodyThatThrowsLeavesNoJobRunning) {
    // Three jobs handed out together; the second throws. The first completed, the second is
    // forgotten, the third goes back unrun, and the error reaches the caller.
    SchedulerOfInts scheduler;
    for (int i = 0; i < 3; ++i) {
        auto body = [i]() -> int {
            if (i == 1)
                throw std::runtime_error("job 1 failed");
            return i * 10;
        };
        ASSERT_TRUE(std::holds_alternative<JobTicket>(scheduler.submit(JobRequest<int>{{}, {}, body, 0, 1, 128})));
    }
    EXPECT_THROW(scheduler.run_inline(), std::runtime_error);
    EXPECT_EQ(scheduler.running(), 0u);
    EXPECT_EQ(scheduler.pending(1), 1u);
    // The first call threw before it could return anything, so job 0's output stayed stored. This
    // call returns it along with job 2's.
    const auto again = scheduler.run_inline();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].output, 0);   // completed before the throw, collected now
    EXPECT_EQ(again[1].output, 20);  // given back, run now
    EXPECT_EQ(again[1].sequence, 2u);
    // Nothing is left to run or to collect.
    EXPECT_TRUE(scheduler.run_inline().empty());
    // False because run_inline has already forgotten the job that threw, the one with sequence 1.
    EXPECT_FALSE(scheduler.forget(1));
}

} // namespace
} // namespace quarn_jobs
