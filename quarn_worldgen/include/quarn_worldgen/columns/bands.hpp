#pragma once
// The split of an arena's rows into bands, each filled by its own joined worker thread. Every
// column is computed from read-only inputs and written only to its own entries, so the result is
// the same for every split.

#include <cstdint>
#include <functional>

namespace quarn_worldgen::columns {

/// At most this many bands, so the thread count stays bounded on large machines.
inline constexpr std::uint32_t kMaxBands = 16;

/// The machine's available parallelism, 1 when it cannot be determined.
std::uint32_t available_parallelism();

/// Rows per band for `side` rows and `parallelism` workers (0 counts as 1):
/// ceil(side / min(parallelism, 16)), at least 1.
std::uint64_t rows_per_band(std::uint64_t side, std::uint32_t parallelism);

/// The number of bands that rows_per_band cuts `side` rows into.
std::uint64_t band_count(std::uint64_t side, std::uint64_t rows_per_band);

/// Rows [begin, end) of one band.
struct BandRows {
    std::uint64_t index = 0;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

/// Runs `fill` once per band of `rows_per_band` rows on its own thread and returns when all have
/// ended. A thread that cannot start, or an invariant failure or other exception inside a band,
/// stops the calling thread with an invariant failure after every started band has ended.
void run_bands(std::uint64_t side, std::uint64_t rows_per_band, const std::function<void(const BandRows&)>& fill);

} // namespace quarn_worldgen::columns
