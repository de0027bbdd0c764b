#pragma once
// Decompressed bytes handed from the thread that decompresses them to the one behind it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <quarn_core/blake3.hpp>

namespace quarn_protocol::detail {

// Decompressed bytes as they become final, shared between the decompressing thread and the one
// that hashes and decodes behind it.
struct RawFeed {
    static constexpr std::size_t kAbandoned = SIZE_MAX;
    // A reader that is ahead naps a few times before it sleeps until woken: a nap costs the
    // decompressing thread nothing, while each wake-up cost it a system call (about 65 per 16 MiB
    // segment, each slower on a busy machine). Only bytes that stay away, as a slowly arriving
    // body's do, put the reader to sleep on `wanted`.
    static constexpr int kNaps = 20;
    static constexpr std::chrono::microseconds kNap{100};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    static constexpr std::size_t kNobody = SIZE_MAX; // `wanted` while no reader sleeps
    std::atomic<std::size_t> ready{0};        // bytes final, or kAbandoned
    std::atomic<std::size_t> wanted{kNobody}; // the reader sleeps until this many are final
    // The hash runs front to back over the final bytes: the reader takes them as they become
    // final and publishes how far it has come after each run, until the decompressing thread,
    // done with its own work, takes over from the last published point (it would only wait
    // otherwise, and the reader may not even have a core) and leaves the reader the decode alone.
    std::mutex hash_mutex;
    quarn_core::Blake3 published;    // guarded by hash_mutex: the hash of the first published_bytes
    std::size_t published_bytes = 0; // guarded by hash_mutex
    bool finished = false;           // guarded by hash_mutex
    quarn_core::Hash32 whole{};      // guarded by hash_mutex, once finished
    std::atomic<bool> taken_over{false};
    std::size_t lag = 0;             // the reader's distance from the newest byte, until all are final
    quarn_core::Blake3 own;          // the helper's alone
    std::size_t own_bytes = 0;       // the helper's alone

    // Starts over on `n` bytes at `p`, the reader `keep_behind` bytes behind the newest until all
    // are final; no other thread may use the feed meanwhile.
    void reset(const std::uint8_t* p, std::size_t n, std::size_t keep_behind = 0) {
        data = p;
        size = n;
        lag = keep_behind;
        ready.store(0);
        wanted.store(kNobody);
        published = quarn_core::Blake3();
        published_bytes = 0;
        finished = false;
        taken_over.store(false);
        own = quarn_core::Blake3();
        own_bytes = 0;
    }

    // Wakes the reader only once what it waits for is there, and only once per sleep: the
    // first publish past the mark takes it, so the later ones make no call. Each notify while
    // the reader spins or runs still costs the decompressing thread a system call (over 70 per
    // 16 MiB segment before), and a wake-up per step of output would cost it more than the whole
    // hand-over.
    void publish(std::size_t n) {
        ready.store(n);
        std::size_t mark = wanted.load();
        while (n >= mark) {
            if (wanted.compare_exchange_weak(mark, kNobody)) {
                ready.notify_one();
                return;
            }
        }
    }

    // The reader's share: hashes the final bytes before `n` in runs short enough that a take-over
    // redoes little, publishing each, until the rest is taken over. The thread that took over may
    // go on reading the feed behind the helper, and then must not touch the helper's own hash:
    // it sees its own take-over first.
    void hash_some(std::size_t n) {
        constexpr std::size_t kRun = 256 << 10;
        while (!taken_over.load(std::memory_order_relaxed) && own_bytes < n) {
            const std::size_t to = std::min(n, own_bytes + kRun);
            own.update(data + own_bytes, to - own_bytes);
            own_bytes = to;
            const std::lock_guard lock(hash_mutex);
            if (finished)
                return;
            published = own;
            published_bytes = own_bytes;
        }
    }

    // Hashes all that is not published as hashed yet; every byte must be final.
    void take_over() {
        taken_over.store(true, std::memory_order_relaxed);
        const std::lock_guard lock(hash_mutex);
        if (finished)
            return;
        quarn_core::Blake3 rest = published;
        rest.update(data + published_bytes, size - published_bytes);
        whole = rest.finalize();
        finished = true;
    }

    // The hash of the whole feed; every byte must be final.
    quarn_core::Hash32 hash() {
        take_over();
        const std::lock_guard lock(hash_mutex);
        return whole;
    }

    // Waits until `want` bytes (at most the size) are final or the feed is abandoned, hashing
    // what becomes final on the way; what is final, or kAbandoned. Until the whole feed is final
    // the reader keeps `lag` bytes behind the newest.
    std::size_t await(std::size_t want, std::size_t batch) {
        want = std::min(want, size);
        std::size_t seen = 0;
        while (true) {
            std::size_t now = behind(ready.load(std::memory_order_acquire));
            if (now == kAbandoned)
                return now;
            if (now > seen) {
                hash_some(now);
                seen = now;
            }
            if (now >= want)
                return now;
            // Sleep until a good batch is there, so wake-ups stay few. The mark goes up before
            // `ready` is read again, so a publish either sees it or is seen here.
            const std::size_t mark = std::min(size, std::max(want, now + batch));
            for (int i = 0; i < kNaps && now < mark; ++i) {
                std::this_thread::sleep_for(kNap);
                now = behind(ready.load(std::memory_order_acquire));
            }
            if (now == kAbandoned || now >= mark)
                continue;
            const std::size_t raw_mark = mark == size ? size : std::min(size, mark + lag);
            wanted.store(raw_mark);
            const std::size_t raw = ready.load();
            if (raw != kAbandoned && raw < raw_mark)
                ready.wait(raw);
        }
    }

private:
    std::size_t behind(std::size_t raw) const {
        if (raw == kAbandoned || raw >= size)
            return raw;
        return raw > lag ? raw - lag : 0;
    }
};

} // namespace quarn_protocol::detail
