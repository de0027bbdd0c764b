#pragma once
// zstd with bounded output: nothing a peer or a file declares makes decompression allocate beyond
// the caller's cap (the read limit is one byte above the cap, so "exactly the cap" passes).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_core {

struct ZstdError {
    enum class Kind {
        TooLarge,   // output would exceed the cap
        Corrupt,    // zstd reported an error (detail holds its name)
        Incomplete, // input ended inside a frame
    };
    Kind kind;
    std::string detail;
    /// "decompressed size exceeds {cap} bytes", "zstd: {detail}", "incomplete zstd frame".
    std::string message() const;
};

/// Compresses `input` at `level` into one frame; the content size is recorded in the header.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> input, int level = 3);

/// Appends the frame to `out` (reusing its capacity).
void zstd_compress_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, int level = 3);

/// Decompresses all frames of `input`, at most `cap` bytes. Errors: TooLarge, Corrupt, Incomplete.
std::expected<std::vector<std::uint8_t>, ZstdError> zstd_decompress_bounded(std::span<const std::uint8_t> input,
                                                                           std::size_t cap);

/// The same into `out` (cleared first, its capacity reused).
std::expected<void, ZstdError> zstd_decompress_bounded_into(std::vector<std::uint8_t>& out,
                                                           std::span<const std::uint8_t> input, std::size_t cap);

/// The content size the first frame of `input` declares, if it declares one.
std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::uint8_t> input);

/// Decompresses `input` straight into `out`, calling `progress(bytes_ready)` whenever more of
/// `out` is final, so a reader can work on the front while the rest decompresses. True only when
/// `input` is exactly one frame whose content fills `out` exactly; on false, `out` holds nothing
/// meaningful and the caller takes zstd_decompress_bounded_into for the exact error.
bool zstd_decompress_exact_in_steps(std::span<std::uint8_t> out, std::span<const std::uint8_t> input,
                                    const std::function<void(std::size_t)>& progress);

/// As zstd_decompress_exact_in_steps, for input still arriving at `input` (`input_size` bytes in
/// all, written front to back, staying put): before reading past byte n it calls
/// `await_input(n)`, which returns once the first n bytes are final, or false to give up (then
/// this returns false). Compressed blocks are read where they lie, with no copy.
bool zstd_decompress_exact_arriving(std::span<std::uint8_t> out, const std::uint8_t* input, std::size_t input_size,
                                    const std::function<bool(std::size_t)>& await_input,
                                    const std::function<void(std::size_t)>& progress);

} // namespace quarn_core
