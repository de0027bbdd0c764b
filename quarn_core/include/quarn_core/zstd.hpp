#pragma once
// zstd with bounded output: nothing a peer or a file declares makes decompression allocate beyond
// the caller's cap (the read limit is one byte above the cap, so "exactly the cap" passes).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quarn_core {

struct ZstdError {
    /// The output would exceed the cap.
    struct TooLarge {
        std::size_t cap = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    /// zstd reported an error, by its name.
    struct Corrupt {
        std::string name;
        friend bool operator==(const Corrupt&, const Corrupt&) = default;
    };
    /// The input ended inside a frame.
    struct Incomplete {
        friend bool operator==(const Incomplete&, const Incomplete&) = default;
    };

    std::variant<TooLarge, Corrupt, Incomplete> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "decompressed size exceeds {cap} bytes", "zstd: {name}", "incomplete zstd frame".
    std::string message() const;
    /// What an error wrapped as "zstd: ..." carries: zstd's error name, else the message.
    std::string reason() const;
    friend bool operator==(const ZstdError&, const ZstdError&) = default;
};

/// Compresses `input` at `level` into one frame; the content size is recorded in the header.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> input, int level = 3);

/// Appends the frame to `out` (reusing its capacity).
void zstd_compress_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, int level = 3);

/// Decompresses all frames of `input`, at most `cap` bytes. Errors: TooLarge, Corrupt, Incomplete.
std::expected<std::vector<std::uint8_t>, ZstdError> zstd_decompress_bounded(std::span<const std::uint8_t> input,
                                                                           std::size_t cap);

/// The same into `out` (cleared first, its capacity reused). The outcome, error text included, is
/// the input's and the cap's alone, whatever the thread or `out` held before.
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

/// One frame decompressed into a flat `out` while its input is still arriving, driven by the
/// writer: each `advance` decompresses every piece (a header, a block) that lies wholly in what has
/// arrived, reading it where it lies; earlier output serves as the window, so nothing else is
/// buffered. Keeps its decoder context from one frame to the next.
class ZstdArrivingFrame {
public:
    enum class State {
        NeedInput, // the next piece has not wholly arrived
        Done,      // one data frame of exactly out's size, and nothing after it
        Refused,   // anything else: the caller takes zstd_decompress_bounded_into for the error
    };

    ZstdArrivingFrame();
    ~ZstdArrivingFrame();
    ZstdArrivingFrame(const ZstdArrivingFrame&) = delete;
    ZstdArrivingFrame& operator=(const ZstdArrivingFrame&) = delete;

    /// Starts on a frame that must fill `out` exactly; false when no decoder could be made.
    bool begin(std::span<std::uint8_t> out);
    /// Decompresses what the first `have` of the `input_size` bytes at `input` complete, calling
    /// `progress(bytes_ready)` after each piece that wrote output.
    State advance(const std::uint8_t* input, std::size_t input_size, std::size_t have,
                  const std::function<void(std::size_t)>& progress);
    /// The input prefix the next piece needs.
    std::size_t input_wanted() const;

private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
    std::span<std::uint8_t> m_out;
    std::size_t m_pos = 0;
    std::size_t m_produced = 0;
};

} // namespace quarn_core
