/*
 * Computes labels for the bricks of one volume and puts them in a shared store before they are
 * asked for. Labelling is split into chunks of brick coordinates that workers claim from one
 * atomic counter. Finished batches travel through a bounded channel to the calling thread, which
 * alone inserts them. After the workers have ended, a worker's exception is rethrown, and
 * otherwise the store is pruned against the volume.
 */
#include <quarn_structure/shared_labels.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <tuple>
#include <vector>

#include <quarn_core/expect.hpp>

#include "batch_channel.hpp"

namespace quarn_structure {

namespace {

constexpr std::uint64_t kChunkBricks = 64;
constexpr std::uint64_t kMaxWorkers = 16;
// Chunk numbers below 2^58 keep 64 * k below 2^64, so the product cannot wrap round to a small
// index.
constexpr std::uint64_t kChunkLimit = std::uint64_t{1} << 58;

struct WarmEntry {
    BrickCoord coord;
    Revision revision;
    SharedBrickLabels labels;
};
using Batch = std::vector<WarmEntry>;

void label_chunks(SharedLabels& shared, const quarn_voxel::Volume& volume, const std::vector<BrickCoord>& coords,
                  std::atomic<std::uint64_t>& next_chunk, BatchChannel<Batch>& channel) {
    const std::uint64_t n = coords.size();
    for (;;) {
        // Relaxed order is enough because the counter only hands out distinct chunk numbers; the
        // labels themselves go through the channel.
        const std::uint64_t k = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (k >= kChunkLimit || kChunkBricks * k >= n)
            return;
        Batch batch;
        const std::uint64_t end = std::min(kChunkBricks * k + kChunkBricks, n);
        for (std::uint64_t i = kChunkBricks * k; i < end; ++i) {
            const BrickCoord coord = coords[i];
            auto brick = volume.brick(coord);
            if (!brick)
                quarn_core::invariant_failed("resident coordinate in immutable volume: " + brick.error().debug());
            QUARN_EXPECT(brick->has_value(), "resident coordinate has geometry");
            const quarn_voxel::Brick& b = **brick;
            // Warmed for later edits; the values themselves are not needed here.
            std::ignore = b.content_hash();
            std::ignore = b.solid_cells();
            // Labels already stored for this volume, coordinate and revision are not computed
            // again, so a batch may be short or even empty.
            if (shared.get(volume.id(), coord, b.revision()))
                continue;
            batch.push_back(WarmEntry{coord, b.revision(), std::make_shared<const BrickLabels>(label_brick(b))});
        }
        // A failed send means the receiver has gone, so claiming further chunks would be wasted
        // work.
        if (!channel.send(std::move(batch)))
            return;
    }
}

} // namespace

std::uint64_t warm_worker_count(std::uint64_t bricks, std::uint64_t requested) {
    if (requested == 0)
        return 1;
    // Rounds up without adding 63 first, which could overflow. 130 bricks give 2 + 1 = 3 chunks,
    // so 8 requested workers become 3; zero bricks still count as one chunk.
    const std::uint64_t chunks = std::max<std::uint64_t>(bricks / kChunkBricks + (bricks % kChunkBricks != 0), 1);
    return std::min({requested, chunks, kMaxWorkers});
}

void warm_label_volume(SharedLabels& shared, const quarn_voxel::Volume& volume, std::uint64_t requested_workers) {
    const std::vector<BrickCoord> coords = volume.brick_coords();
    const std::uint64_t workers = warm_worker_count(coords.size(), requested_workers);

    // One worker labels on the caller's thread: a thread started on a busy machine waits for a
    // free processor longer than a small volume takes to label. The channel then holds every chunk.
    const bool on_caller = workers == 1;
    // At least the number of batches sent: 130 bricks send 3 and get room for 3, 128 send 2 and
    // get 3. On the caller's thread nobody receives until labelling ends, so a smaller channel
    // would block forever.
    const std::uint64_t chunks = coords.size() / kChunkBricks + 1;
    BatchChannel<Batch> channel(on_caller ? chunks : 2 * workers, workers);
    std::atomic<std::uint64_t> next_chunk{0};
    std::mutex error_mutex;
    std::exception_ptr worker_error;
    {
        std::vector<std::jthread> threads;
        // Declared after the threads so that it ends first: workers blocked on a full channel
        // are released before the threads are joined, whatever way this scope is left.
        struct ReceiverGuard {
            BatchChannel<Batch>& channel;
            ~ReceiverGuard() { channel.drop_receiver(); }
        } guard{channel};

        if (on_caller) {
            label_chunks(shared, volume, coords, next_chunk, channel);
            channel.drop_sender();
        } else {
            threads.reserve(workers);
            for (std::uint64_t w = 0; w < workers; ++w) {
                threads.emplace_back([&] {
                    try {
                        label_chunks(shared, volume, coords, next_chunk, channel);
                    } catch (...) {
                        std::lock_guard lock(error_mutex);
                        if (!worker_error)
                            worker_error = std::current_exception();
                    }
                    // Runs after an exception too, since the receive loop below waits until every
                    // sender has been dropped.
                    channel.drop_sender();
                });
            }
        }

        while (std::optional<Batch> batch = channel.receive()) {
            for (WarmEntry& entry : *batch) {
                auto now = volume.brick_revision(entry.coord);
                QUARN_EXPECT(now.has_value() && now->has_value() && **now == entry.revision,
                             "warm result must match the owning volume");
                shared.insert(volume.id(), entry.coord, entry.revision, std::move(entry.labels));
            }
        }
    }
    // The threads were joined at the end of the scope above, so this read needs no lock. Batches
    // inserted before the failure stay in the store, but the pruning below is skipped.
    if (worker_error)
        std::rethrow_exception(worker_error);

    shared.retain_if(volume.id(), [&](const BrickCoord& coord) {
        auto revision = volume.brick_revision(coord);
        return revision.has_value() && revision->has_value();
    });
}

} // namespace quarn_structure
