/*
 * Checks how the rows of a map are split into bands and run on worker threads. rows_per_band turns
 * a side and a parallelism into a band height, band_count derives the number of bands, and
 * run_bands calls the given function once for each band. The callbacks run concurrently, so the
 * tests collect results in atomics or under a mutex and read them after run_bands has ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/bands.hpp>

namespace {

using quarn_worldgen::columns::band_count;
using quarn_worldgen::columns::BandRows;
using quarn_worldgen::columns::rows_per_band;
using quarn_worldgen::columns::run_bands;

TEST(Bands, SplitTable) {
    struct Case {
        std::uint64_t side;
        std::uint32_t parallelism;
        std::uint64_t rows;
        std::uint64_t bands;
        std::uint64_t last;
    };
    // 256 rows at parallelism 12 give 256 / 12 rounded up = 22 rows, so 12 bands with 256 - 11 *
    // 22 = 14 rows in the last. Parallelism 40 splits like 16, and 0 like 1.
    const Case cases[] = {
        {256, 12, 22, 12, 14}, {256, 40, 16, 16, 16}, {256, 16, 16, 16, 16}, {256, 1, 256, 1, 256},
        {256, 0, 256, 1, 256}, {100, 16, 7, 15, 2},   {4096, 8, 512, 8, 512}, {128, 3, 43, 3, 42},
    };
    for (const Case& c : cases) {
        const std::uint64_t rows = rows_per_band(c.side, c.parallelism);
        EXPECT_EQ(rows, c.rows) << c.side << " " << c.parallelism;
        EXPECT_EQ(band_count(c.side, rows), c.bands) << c.side << " " << c.parallelism;

        std::mutex lock;
        std::vector<BandRows> seen;
        std::vector<std::atomic<int>> visits(c.side);
        run_bands(c.side, rows, [&](const BandRows& band) {
            for (std::uint64_t z = band.begin; z < band.end; ++z)
                visits[z].fetch_add(1);
            const std::lock_guard guard(lock);
            seen.push_back(band);
        });
        ASSERT_EQ(seen.size(), c.bands);
        // Bands finish in no fixed order, so they are sorted before being compared by position.
        std::ranges::sort(seen, {}, &BandRows::index);
        for (std::uint64_t b = 0; b < c.bands; ++b) {
            EXPECT_EQ(seen[b].index, b);
            EXPECT_EQ(seen[b].begin, b * c.rows);
            EXPECT_EQ(seen[b].end - seen[b].begin, b + 1 == c.bands ? c.last : c.rows);
        }
        for (std::uint64_t z = 0; z < c.side; ++z)
            EXPECT_EQ(visits[z].load(), 1) << "row " << z;
    }
}

TEST(Bands, EachBandHasItsOwnThread) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    // A thread id may be reused once its thread is joined, so counting 16 ids relies on all bands
    // being started before the first join.
    run_bands(64, 4, [&](const BandRows&) {
        const std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(threads.size(), 16u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Bands, WorkerFailureStopsTheCaller) {
    std::atomic<int> finished{0};
    try {
        run_bands(64, 8, [&](const BandRows& band) {
            if (band.index == 3)
                quarn_core::invariant_failed("band three broke");
            finished.fetch_add(1);
        });
        FAIL() << "no failure reported";
    } catch (const quarn_core::InvariantError& e) {
        EXPECT_STREQ(e.what(), "band three broke");
    }
    EXPECT_EQ(finished.load(), 7); // every other band ran to its end before the caller stopped

    // An exception of another type also reaches the caller as InvariantError.
    EXPECT_THROW(run_bands(64, 8, [](const BandRows&) { throw std::runtime_error("worker ran out"); }),
                 quarn_core::InvariantError);
}

} // namespace
