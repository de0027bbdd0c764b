/*
 * Splits the rows of a square map into contiguous bands and runs a callback on each band in its
 * own thread. The band height comes from a parallelism figure, and the band count is derived back
 * from that height. Failures are kept per band and raised on the calling thread only after every
 * worker has been joined, so the callback must tolerate concurrent calls.
 */
#include <quarn_worldgen/columns/bands.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_core/thread.hpp>

namespace quarn_worldgen::columns {

std::uint32_t available_parallelism() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : n;
}

std::uint64_t rows_per_band(std::uint64_t side, std::uint32_t parallelism) {
    const std::uint64_t bands = std::min(std::max(parallelism, 1u), kMaxBands);
    // Rounds up so the bands cover all rows, which can leave fewer bands than asked for: side 10
    // with 6 bands gives 2 rows each, hence 5 bands.
    return std::max<std::uint64_t>((side + bands - 1) / bands, 1);
}

std::uint64_t band_count(std::uint64_t side, std::uint64_t rows_per_band) {
    QUARN_EXPECT(rows_per_band > 0, "a band holds at least one row");
    return (side + rows_per_band - 1) / rows_per_band;
}

void run_bands(std::uint64_t side, std::uint64_t rows, const std::function<void(const BandRows&)>& fill) {
    const std::uint64_t count = band_count(side, rows);
    // One slot per band, sized before any thread starts, lets workers store failures without a
    // lock. It sits outside the inner scope so that it outlives them.
    std::vector<std::exception_ptr> failures(count);
    {
        std::vector<std::jthread> workers;
        workers.reserve(count);
        for (std::uint64_t b = 0; b < count; ++b) {
            const BandRows band{b, b * rows, std::min(side, (b + 1) * rows)};
            try {
                workers.emplace_back([&fill, &failures, band] {
                    quarn_core::set_current_thread_name("quarn-worldgen-band");
                    // An exception that left the thread function would end the process through
                    // std::terminate.
                    try {
                        fill(band);
                    } catch (...) {
                        failures[band.index] = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                workers.clear(); // joins the bands already running
                quarn_core::invariant_failed("column band worker thread starts");
            }
        }
    } // every band has ended here
    for (const std::exception_ptr& failure : failures) {
        if (!failure)
            continue;
        try {
            std::rethrow_exception(failure);
        } catch (const quarn_core::InvariantError&) {
            throw;
        } catch (const std::exception& e) {
            quarn_core::invariant_failed(std::string("column band worker failed: ") + e.what());
        } catch (...) {
            quarn_core::invariant_failed("column band worker failed");
        }
    }
}

} // namespace quarn_worldgen::columns
