#include <quarn_jobs/parallel_pool.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <quarn_core/cpu_relax.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/thread.hpp>

namespace quarn_jobs {

namespace {

// Set while this thread runs a chunk: a pass started from inside one runs inline.
thread_local int t_chunk_depth = 0;
// The pool this thread belongs to, and whether it is that pool's thread 0.
thread_local ParallelPool* t_pool = nullptr;
thread_local bool t_install_thread = false;

struct ChunkDepth {
    ChunkDepth() { ++t_chunk_depth; }
    ~ChunkDepth() { --t_chunk_depth; }
    ChunkDepth(const ChunkDepth&) = delete;
    ChunkDepth& operator=(const ChunkDepth&) = delete;
};

void run_serially(std::size_t count, std::size_t chunk, ParallelExecutor::ChunkFn fn, void* context) {
    const std::size_t size = chunk == 0 ? 1 : chunk;
    ChunkDepth depth;
    for (std::size_t begin = 0; begin < count; begin += size)
        fn(context, begin, begin + std::min(size, count - begin));
}

using quarn_core::cpu_relax;

// Waits spin a short burst, then give the core away between checks: on a busy machine a spinning
// thread would otherwise keep out the very threads whose chunks it waits for.
inline void relax_or_yield(unsigned round) {
    if (round < 256)
        cpu_relax();
    else
        std::this_thread::yield();
}

// Workers spin this long after a pass before they sleep: a water step runs its passes back to back,
// and a futex wake-up of every worker per pass would cost more than the passes.
constexpr std::chrono::microseconds kSpinTime{200};

} // namespace

void SerialExecutor::run_chunks(std::size_t count, std::size_t chunk, ChunkFn fn, void* context) {
    run_serially(count, chunk, fn, context);
}

// One pass in flight. It lives on the stack of the thread that started it; workers reach it only
// while they are counted in State::busy, and the starter waits for busy == 0 after withdrawing it.
struct Pass {
    std::uint64_t epoch = 0;
    std::size_t count = 0;
    std::size_t size = 1;
    std::size_t chunks = 0;
    ParallelExecutor::ChunkFn fn = nullptr;
    void* context = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    // The lowest failing chunk so far; chunks above it are skipped, those below still run, so the
    // exception rethrown is the one a serial pass would throw.
    std::atomic<std::size_t> first_failed{std::numeric_limits<std::size_t>::max()};
    std::mutex error_mutex;
    std::size_t error_chunk = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error;

    // Takes chunks until none is left.
    void work() {
        for (;;) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= chunks)
                return;
            if (index < first_failed.load(std::memory_order_relaxed)) {
                const std::size_t begin = index * size;
                try {
                    ChunkDepth depth;
                    fn(context, begin, begin + std::min(size, count - begin));
                } catch (...) {
                    std::lock_guard lock(error_mutex);
                    if (index < error_chunk) {
                        error_chunk = index;
                        error = std::current_exception();
                        first_failed.store(index, std::memory_order_relaxed);
                    }
                }
            }
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    }
};

struct ParallelPool::State {
    std::size_t threads = 1;
    std::vector<std::thread> handles;

    // Passes: one at a time per pool.
    std::mutex pass_mutex;
    std::atomic<Pass*> pass{nullptr};
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint32_t> busy{0};
    std::atomic<std::uint32_t> sleepers{0};
    std::atomic<bool> stop{false};

    // Install requests for thread 0.
    std::mutex install_mutex;
    std::condition_variable install_wake;
    std::condition_variable install_done;
    std::function<void()>* install_body = nullptr;
    bool install_finished = false;
    std::exception_ptr install_error;
    std::mutex install_turn;

    void worker_loop() {
        std::uint64_t worked = 0;
        for (;;) {
            // Read before the pass: a pass published after this read changes the epoch, so the
            // wait below cannot miss it.
            const std::uint64_t seen = epoch.load();
            busy.fetch_add(1);
            Pass* current = pass.load();
            if (current != nullptr && current->epoch != worked) {
                worked = current->epoch;
                current->work();
            }
            busy.fetch_sub(1);
            if (stop.load())
                return;
            wait_for_epoch_after(seen);
        }
    }

    void wait_for_epoch_after(std::uint64_t seen) {
        const auto spin_until = std::chrono::steady_clock::now() + kSpinTime;
        for (unsigned round = 0;; ++round) {
            if (epoch.load() != seen || stop.load())
                return;
            if ((round & 63) == 63 && std::chrono::steady_clock::now() >= spin_until)
                break;
            relax_or_yield(round);
        }
        sleepers.fetch_add(1);
        // seq_cst on both sides: either the starter sees this sleeper or this load sees its epoch.
        const std::uint64_t now = epoch.load();
        if (now == seen && !stop.load())
            epoch.wait(now);
        sleepers.fetch_sub(1);
    }

    void install_loop() {
        for (;;) {
            std::unique_lock lock(install_mutex);
            install_wake.wait(lock, [&] { return install_body != nullptr || stop.load(); });
            if (install_body == nullptr)
                return;
            std::function<void()>* body = install_body;
            install_body = nullptr;
            lock.unlock();
            std::exception_ptr error;
            try {
                (*body)();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            install_error = error;
            install_finished = true;
            install_done.notify_all();
        }
    }

    void publish_epoch() {
        epoch.fetch_add(1);
        if (sleepers.load() != 0)
            epoch.notify_all();
    }
};

std::shared_ptr<ParallelPool> ParallelPool::create(std::size_t threads, std::string name_prefix) {
    auto state = std::make_unique<State>();
    state->threads = threads == 0 ? 1 : threads;
    State* raw = state.get();
    std::shared_ptr<ParallelPool> pool(new ParallelPool(std::move(state)));
    ParallelPool* self = pool.get();
    for (std::size_t i = 0; i < raw->threads; ++i) {
        raw->handles.push_back(quarn_core::spawn_named(name_prefix + std::to_string(i), [raw, self, i] {
            t_pool = self;
            t_install_thread = i == 0;
            if (i == 0)
                raw->install_loop();
            else
                raw->worker_loop();
        }));
    }
    return pool;
}

ParallelPool::ParallelPool(std::unique_ptr<State> state) : m_state(std::move(state)) {}

ParallelPool::~ParallelPool() {
    {
        std::lock_guard lock(m_state->install_mutex);
        m_state->stop.store(true);
    }
    m_state->install_wake.notify_all();
    m_state->publish_epoch();
    for (std::thread& handle : m_state->handles)
        handle.join();
}

std::size_t ParallelPool::thread_count() const { return m_state->threads; }

bool ParallelPool::owns_current_thread() const { return t_pool == this; }

void ParallelPool::run_installed(std::function<void()> body) {
    if (t_pool == this && t_install_thread) {
        body();
        return;
    }
    QUARN_EXPECT(t_pool != this, "a pool worker does not install into its own pool");
    std::lock_guard turn(m_state->install_turn);
    std::unique_lock lock(m_state->install_mutex);
    m_state->install_body = &body;
    m_state->install_finished = false;
    m_state->install_error = nullptr;
    m_state->install_wake.notify_all();
    m_state->install_done.wait(lock, [&] { return m_state->install_finished; });
    if (m_state->install_error)
        std::rethrow_exception(m_state->install_error);
}

void ParallelPool::run_chunks(std::size_t count, std::size_t chunk, ChunkFn fn, void* context) {
    const std::size_t size = chunk == 0 ? 1 : chunk;
    const std::size_t chunks = (count + size - 1) / size;
    if (t_chunk_depth > 0 || m_state->threads == 1 || chunks <= 1) {
        run_serially(count, size, fn, context);
        return;
    }
    State& s = *m_state;
    std::lock_guard turn(s.pass_mutex);
    Pass pass;
    pass.epoch = s.epoch.load() + 1;
    pass.count = count;
    pass.size = size;
    pass.chunks = chunks;
    pass.fn = fn;
    pass.context = context;
    s.pass.store(&pass);
    s.publish_epoch();
    pass.work();
    // The last chunks, and then the workers' exits, are only a moment away unless their threads
    // were preempted: spin briefly, then yield so that they get the core.
    for (unsigned round = 0; pass.done.load(std::memory_order_acquire) < chunks; ++round)
        relax_or_yield(round);
    s.pass.store(nullptr);
    for (unsigned round = 0; s.busy.load() != 0; ++round)
        relax_or_yield(round);
    if (pass.error)
        std::rethrow_exception(pass.error);
}

ParallelExecutor& current_executor() {
    static SerialExecutor serial;
    if (t_pool != nullptr)
        return *t_pool;
    return serial;
}

ParallelExecutor& shared_executor(std::size_t width) {
    static SerialExecutor serial;
    width = std::min(width, kMaxSharedWidth);
    if (width <= 1)
        return serial;
    // Never destroyed: a pool must not be joined from one of its own threads, and a thread that
    // ends the process may be anywhere; idle workers sleep until the process is gone.
    static std::mutex mutex;
    static auto* const pools = new std::array<std::shared_ptr<ParallelPool>, kMaxSharedWidth + 1>{};
    std::lock_guard lock(mutex);
    std::shared_ptr<ParallelPool>& pool = (*pools)[width];
    if (!pool)
        pool = ParallelPool::create(width, "quarn-par" + std::to_string(width) + "-");
    return *pool;
}

} // namespace quarn_jobs
