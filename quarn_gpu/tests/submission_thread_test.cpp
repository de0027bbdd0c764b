#include "../src/vulkan/vulkan_device.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_gpu::vulkan {
namespace {

using namespace std::chrono_literals;

// A refusal that names the job at `position`, so the one kept is known to be the first.
QueueError failure_of(std::size_t position) {
    return QueueError{QueueError::Submit{-1000 - static_cast<std::int32_t>(position)}};
}

// Jobs handed over from two threads run one at a time in ticket order; wait() returns only once
// the named job and all before it ran, and a failure drops every later job, keeping the first error.
TEST(SubmissionThread, RunsInTicketOrderAndDropsEverythingAfterTheFirstFailure) {
    struct Case {
        std::size_t jobs;
        std::optional<std::size_t> failing;  ///< the index of the job that fails
    };
    const Case cases[] = {{200, std::nullopt}, {200, 0}, {200, 57}, {200, 199}};
    for (const Case& c : cases) {
        std::vector<std::size_t> pushed;  // the jobs in the order they were handed over
        std::vector<std::size_t> ran;     // only the thread's jobs touch it, one at a time
        std::vector<QueueTicket> tickets(c.jobs);
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        SubmissionThread thread;
        std::mutex push_mutex;  // pushes and their record in one order
        const auto push = [&](std::size_t i) {
            std::lock_guard lock(push_mutex);
            pushed.push_back(i);
            tickets[i] = thread.push([&, i]() -> std::expected<void, QueueError> {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                const std::size_t position = ran.size();
                ran.push_back(i);
                running.fetch_sub(1);
                if (c.failing == position)
                    return std::unexpected(failure_of(position));
                return {};
            });
        };
        std::thread other([&] {
            for (std::size_t i = 1; i < c.jobs; i += 2)
                push(i);
        });
        for (std::size_t i = 0; i < c.jobs; i += 2)
            push(i);
        other.join();
        thread.wait(c.jobs / 2);
        EXPECT_TRUE(thread.done(c.jobs / 2));
        thread.wait(thread.last());
        EXPECT_EQ(thread.last(), c.jobs);
        EXPECT_FALSE(overlapped);
        for (std::size_t k = 0; k < c.jobs; ++k)
            EXPECT_EQ(tickets[pushed[k]], k + 1);
        // The jobs ran in the order of their tickets, none after the failing one.
        const std::size_t expected = c.failing ? *c.failing + 1 : c.jobs;
        ASSERT_EQ(ran.size(), expected);
        for (std::size_t k = 0; k < ran.size(); ++k)
            EXPECT_EQ(ran[k], pushed[k]);
        if (c.failing) {
            EXPECT_EQ(thread.failure(), failure_of(*c.failing));
            EXPECT_EQ(thread.failed_at(), *c.failing + 1);
        } else {
            EXPECT_EQ(thread.failure(), std::nullopt);
            EXPECT_EQ(thread.failed_at(), 0u);
        }
    }
}

// Destroying the thread with jobs still queued runs them all, in order, before it returns; what
// a job holds is released before its completion shows.
TEST(SubmissionThread, ShutdownRunsTheWorkStillHandedOver) {
    std::vector<int> ran;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool released_before_done = false;
    {
        SubmissionThread thread;
        thread.push([&, held = std::move(held)]() -> std::expected<void, QueueError> {
            std::this_thread::sleep_for(20ms);
            ran.push_back(0);
            return {};
        });
        for (int i = 1; i < 20; ++i)
            thread.push([&, i]() -> std::expected<void, QueueError> {
                std::this_thread::sleep_for(1ms);
                ran.push_back(i);
                return {};
            });
        thread.wait(1);
        released_before_done = watch.expired();
    }
    EXPECT_TRUE(released_before_done);
    ASSERT_EQ(ran.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

// On lavapipe: a queue failure is reported by the next wait as the layer's error, mappings
// waiting on later work fail, submissions after it are dropped without hanging, and the device
// closes cleanly with that work still in flight.
TEST(SubmissionThread, AFailedSubmissionIsReportedByTheNextWait) {
    testsupport::request_validation_layers();
    auto instance = create_vulkan_instance();
    if (!instance)
        GTEST_SKIP() << "no Vulkan device: " << instance.error().message();
    auto adapter = (*instance)->request_adapter();
    if (!adapter)
        GTEST_SKIP() << "no Vulkan device: the instance lists no usable adapter";
    auto requested = adapter->request_device("quarn-gpu-test", adapter->features(), adapter->limits());
    ASSERT_TRUE(requested) << requested.error().message();
    std::shared_ptr<Device> device = *requested;
    auto& vk = dynamic_cast<VulkanDevice&>(*device);

    auto buffer = device->create_buffer({"quarn-test-readback", 256, BufferUsage::MapRead | BufferUsage::CopyDst});
    auto source = device->create_buffer({"quarn-test-source", 256, BufferUsage::CopySrc | BufferUsage::CopyDst});
    const std::vector<std::byte> bytes(256, std::byte{7});
    device->write_buffer(source, 0, bytes);
    auto encoder = device->create_command_encoder("quarn-test-copy");
    encoder->copy_buffer_to_buffer(source, 0, buffer, 0, 256);
    device->submit(std::move(encoder));
    ASSERT_TRUE(device->wait());

    vk.push_queue_job([]() -> std::expected<void, QueueError> {
        return std::unexpected(QueueError{QueueError::Submit{VK_ERROR_DEVICE_LOST}});
    });
    for (int i = 0; i < 3; ++i) {
        auto later = device->create_command_encoder("quarn-test-after-failure");
        later->copy_buffer_to_buffer(source, 0, buffer, 0, 256);
        device->submit(std::move(later));
    }
    std::optional<std::expected<void, MapError>> mapped;
    device->map_async(buffer, MapMode::Read, 0, 256, [&](std::expected<void, MapError> outcome) { mapped = outcome; });
    const auto waited = device->wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "vkQueueSubmit2: VK_ERROR_DEVICE_LOST");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, std::unexpected(MapError::DeviceLost));
    EXPECT_FALSE(device->wait_for(2));  // every later wait says so too
    // More work after the report, then the device goes with it in flight.
    auto last = device->create_command_encoder("quarn-test-in-flight");
    last->copy_buffer_to_buffer(source, 0, buffer, 0, 256);
    device->submit(std::move(last));
    EXPECT_EQ(device->validation_errors(), 0u);
    device.reset();
}

// The driver's queue thread is the first new thread that still carries the name of the thread that
// made the device; named threads among the new ones (a rasterizer's, a worker another part of the
// process started meanwhile, even with a lower id) are passed over.
TEST(DriverQueueThread, IsTheFirstNewThreadLeftUnnamed) {
    using Threads = std::vector<ProcessThread>;
    struct Case {
        const char* what;
        Threads before, after;
        std::optional<std::int64_t> expected;
    };
    const Threads main = {{10, "bench"}};
    const Case cases[] = {
        {"the driver's threads alone", main, {{10, "bench"}, {20, "bench"}, {21, "llvmpipe-0"}, {22, "bench"}}, 20},
        {"a worker started meanwhile", main,
         {{10, "bench"}, {19, "quarn-water-0"}, {20, "bench"}, {21, "llvmpipe-0"}}, 20},
        {"an unnamed thread older than the device", {{10, "bench"}, {15, "bench"}},
         {{10, "bench"}, {15, "bench"}, {21, "llvmpipe-0"}, {30, "bench"}}, 30},
        {"only named threads", main, {{10, "bench"}, {21, "llvmpipe-0"}, {22, "bench:disk$0"}}, std::nullopt},
        {"no new thread", main, main, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_unnamed_new_thread(c.before, c.after, "bench"), c.expected) << c.what;
}

// On lavapipe the thread taken as the queue's does the queue's work: while submitted copies run,
// it takes most of the process's CPU time, far more than the thread that hands them over, which is
// named and so never a candidate.
TEST(DriverQueueThread, DoesTheSubmittedWorkOnASoftwareDevice) {
    auto instance = create_vulkan_instance();
    if (!instance)
        GTEST_SKIP() << "no Vulkan device: " << instance.error().message();
    auto adapter = (*instance)->request_adapter();
    if (!adapter)
        GTEST_SKIP() << "no Vulkan device: the instance lists no usable adapter";
    if (adapter->info().device_type != DeviceType::Cpu)
        GTEST_SKIP() << "the device's work does not run on the process's threads";
    auto requested = adapter->request_device("quarn-gpu-test", Features::None, adapter->limits());
    ASSERT_TRUE(requested) << requested.error().message();
    std::shared_ptr<Device> device = *requested;
    const auto queue = dynamic_cast<VulkanDevice&>(*device).driver_queue_thread();
    ASSERT_TRUE(queue.has_value());
    std::optional<std::int64_t> submitting;
    for (const ProcessThread& t : process_threads())
        if (t.name == "quarn-submit")
            submitting = t.tid;
    ASSERT_TRUE(submitting.has_value());
    EXPECT_NE(*queue, *submitting);

    constexpr std::uint64_t kBytes = 32u << 20;
    auto source = device->create_buffer({"quarn-test-source", kBytes, BufferUsage::CopySrc | BufferUsage::CopyDst});
    auto target = device->create_buffer({"quarn-test-target", kBytes, BufferUsage::CopyDst});
    ASSERT_TRUE(device->wait());
    const auto process_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double process_before = process_cpu();
    const double queue_before = process_thread_cpu_seconds(*queue).value_or(0);
    const double submitting_before = process_thread_cpu_seconds(*submitting).value_or(0);
    for (int i = 0; i < 16; ++i) {
        auto encoder = device->create_command_encoder("quarn-test-copies");
        encoder->copy_buffer_to_buffer(source, 0, target, 0, kBytes);
        device->submit(std::move(encoder));
    }
    ASSERT_TRUE(device->wait());
    const double process = process_cpu() - process_before;
    const double on_queue = process_thread_cpu_seconds(*queue).value_or(0) - queue_before;
    const double on_submitting = process_thread_cpu_seconds(*submitting).value_or(0) - submitting_before;
    EXPECT_GT(on_queue, 0.5 * process) << "queue " << on_queue << " s of the process's " << process << " s";
    EXPECT_GT(on_queue, 4 * on_submitting) << "queue " << on_queue << " s, submitting " << on_submitting << " s";
}

} // namespace
} // namespace quarn_gpu::vulkan
