#pragma once
// The data-parallel worker pool: fork-join passes over index ranges cut into chunks of a size the
// caller fixes, on a pool of named threads, and a serial executor with the same interface.
//
// Determinism: the chunk boundaries depend only on (count, chunk), never on the thread count, and
// every ordered result is gathered in index (or chunk) order. A pass whose items write only their
// own slots, or whose chunk results are combined in chunk order or by maximum or union, therefore
// gives bitwise equal results whatever pool runs it.
//
// Threads: thread 0 of a pool runs what `install` hands it; threads 1.. take chunks. The thread that
// calls a pass takes chunks too, so a pool of n threads works a pass with n threads whether the
// pass starts on thread 0 or elsewhere. A pass started while the calling thread is already inside
// a chunk of any pass runs inline on that thread. Passes from different callers take turns.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_jobs {

/// Runs passes of chunked work: serially or on a pool.
class ParallelExecutor {
public:
    /// The body of one chunk: the half-open index range [begin, end).
    using ChunkFn = void (*)(void* context, std::size_t begin, std::size_t end);

    virtual ~ParallelExecutor() = default;

    /// Threads that work a pass (1 for the serial executor).
    virtual std::size_t thread_count() const = 0;

    /// Calls fn(begin, end) for the chunks [0, chunk), [chunk, 2 chunk), ... of [0, count); chunk 0
    /// counts as 1. Returns when every started chunk has ended; the exception of the lowest failing
    /// chunk is then rethrown (the one a serial pass would throw): chunks above a failed one that
    /// have not started yet are skipped.
    template <class F>
    void for_each_chunk(std::size_t count, std::size_t chunk, F&& fn) {
        using Fn = std::remove_reference_t<F>;
        run_chunks(count, chunk, [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Fn*>(ctx))(b, e); },
                   const_cast<void*>(static_cast<const void*>(std::addressof(fn))));
    }

    /// fn(index) for every index of [0, count), results in index order.
    template <class F>
    auto map_collect(std::size_t count, std::size_t chunk, F&& fn) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
        using T = std::invoke_result_t<F&, std::size_t>;
        if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_copy_assignable_v<T>) {
            std::vector<T> out(count);
            for_each_chunk(count, chunk, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i)
                    out[i] = fn(i);
            });
            return out;
        } else {
            std::vector<std::optional<T>> slots(count);
            for_each_chunk(count, chunk, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i)
                    slots[i].emplace(fn(i));
            });
            std::vector<T> out;
            out.reserve(count);
            for (auto& slot : slots)
                out.push_back(std::move(*slot));
            return out;
        }
    }

    /// fn(begin, end) for every chunk, one result per chunk in chunk order: the building block of
    /// filters (join the pieces in order), chunk-ordered sums and maxima.
    template <class F>
    auto map_chunks(std::size_t count, std::size_t chunk, F&& fn)
        -> std::vector<std::invoke_result_t<F&, std::size_t, std::size_t>> {
        using T = std::invoke_result_t<F&, std::size_t, std::size_t>;
        const std::size_t size = chunk == 0 ? 1 : chunk;
        const std::size_t chunks = (count + size - 1) / size;
        std::vector<std::optional<T>> slots(chunks);
        for_each_chunk(count, size, [&](std::size_t b, std::size_t e) { slots[b / size].emplace(fn(b, e)); });
        std::vector<T> out;
        out.reserve(chunks);
        for (auto& slot : slots)
            out.push_back(std::move(*slot));
        return out;
    }

    /// fn(first index, slice) over disjoint slices of `out` of `chunk` elements each.
    template <class T, class F>
    void for_each_slice(std::span<T> out, std::size_t chunk, F&& fn) {
        for_each_chunk(out.size(), chunk, [&](std::size_t b, std::size_t e) { fn(b, out.subspan(b, e - b)); });
    }

protected:
    virtual void run_chunks(std::size_t count, std::size_t chunk, ChunkFn fn, void* context) = 0;
};

/// Runs every pass on the calling thread, in chunk order: for set-up and inline passes.
class SerialExecutor final : public ParallelExecutor {
public:
    std::size_t thread_count() const override { return 1; }

protected:
    void run_chunks(std::size_t count, std::size_t chunk, ChunkFn fn, void* context) override;
};

/// A pool of named threads working passes together with the thread that starts them.
class ParallelPool final : public ParallelExecutor {
public:
    /// Starts max(threads, 1) threads named name_prefix + index ("quarn-water-0", ...).
    static std::shared_ptr<ParallelPool> create(std::size_t threads, std::string name_prefix);

    /// Stops and joins the threads. Must not run on one of them.
    ~ParallelPool() override;
    ParallelPool(const ParallelPool&) = delete;
    ParallelPool& operator=(const ParallelPool&) = delete;

    std::size_t thread_count() const override;

    /// Runs fn on pool thread 0 while the caller waits, and returns its value or rethrows its
    /// exception. Called on thread 0 itself, it runs fn at once.
    template <class F>
    auto install(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            run_installed([&] { fn(); });
        } else {
            std::optional<R> result;
            run_installed([&] { result.emplace(fn()); });
            return std::move(*result);
        }
    }

    /// True on a thread of this pool.
    bool owns_current_thread() const;

    struct State;

protected:
    void run_chunks(std::size_t count, std::size_t chunk, ChunkFn fn, void* context) override;

private:
    explicit ParallelPool(std::unique_ptr<State> state);
    void run_installed(std::function<void()> body);

    std::unique_ptr<State> m_state;
};

/// The pool whose thread this is, else a process-wide serial executor: the executor passes use
/// when nobody hands them one.
ParallelExecutor& current_executor();

/// The widest pass shared_executor serves.
inline constexpr std::size_t kMaxSharedWidth = 64;

/// The process's executor for passes `width` threads wide (clamped to kMaxSharedWidth): the serial
/// executor for 0 and 1, else a pool of `width` threads named "quarn-par<width>-<index>", started by
/// the first call for that width and kept, idle between passes, until the process ends. For work
/// that runs now and then (start-up planning, generation), where a pool of its own would start its
/// threads on every call. Callers of one width take turns.
ParallelExecutor& shared_executor(std::size_t width);

} // namespace quarn_jobs
