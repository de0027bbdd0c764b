#include <quarn_core/zstd.hpp>

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY // stable output buffers and the buffer-less decoder
#include <zstd.h>

#include <quarn_core/expect.hpp>

namespace quarn_core {

namespace {

struct DctxDeleter {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
struct CctxDeleter {
    void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

// Contexts are expensive to create; keep one per thread. `fresh` until its first use.
struct ThreadDctx {
    std::unique_ptr<ZSTD_DCtx, DctxDeleter> ctx;
    bool fresh = true;
};

ThreadDctx& thread_dctx_slot() {
    thread_local ThreadDctx slot;
    return slot;
}

ZSTD_DCtx* thread_dctx() {
    auto& slot = thread_dctx_slot();
    if (!slot.ctx) {
        slot.ctx.reset(ZSTD_createDCtx());
        slot.fresh = true;
    }
    QUARN_EXPECT(slot.ctx != nullptr, "zstd decoder context allocates");
    return slot.ctx.get();
}

// A frame's window is buffered inside the context, which the thread keeps: a context grown past
// this by one large (or hostile) frame is dropped after the call instead of held for good.
constexpr std::size_t kKeptDctxBytes = 16u << 20;

void release_large_dctx() {
    auto& slot = thread_dctx_slot();
    if (slot.ctx && ZSTD_sizeof_DCtx(slot.ctx.get()) > kKeptDctxBytes)
        slot.ctx.reset();
}

// The largest window a frame may ask for when its output may not exceed `limit` bytes: a window
// beyond the output can serve no match. Producers that stream without a declared size use
// windows up to 8 MiB at the usual levels, so that much stays allowed even under small caps.
int window_log_max(std::size_t limit) {
    constexpr int kFloor = 23;
    const int needed = static_cast<int>(std::bit_width(limit > 1 ? limit - 1 : 1));
    return std::clamp(needed, kFloor, ZSTD_WINDOWLOG_LIMIT_DEFAULT);
}

ZSTD_CCtx* thread_cctx() {
    thread_local std::unique_ptr<ZSTD_CCtx, CctxDeleter> ctx(ZSTD_createCCtx());
    QUARN_EXPECT(ctx != nullptr, "zstd encoder context allocates");
    return ctx.get();
}

} // namespace

std::string ZstdError::message() const {
    if (const auto* e = std::get_if<TooLarge>(&value))
        return fmt::format("decompressed size exceeds {} bytes", e->cap);
    if (const auto* e = std::get_if<Corrupt>(&value))
        return fmt::format("zstd: {}", e->name);
    return "incomplete zstd frame";
}

std::string ZstdError::reason() const {
    if (const auto* e = std::get_if<Corrupt>(&value))
        return e->name;
    return message();
}

void zstd_compress_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input, int level) {
    const std::size_t start = out.size();
    out.resize(start + ZSTD_compressBound(input.size()));
    ZSTD_CCtx* ctx = thread_cctx();
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
    const std::size_t written = ZSTD_compress2(ctx, out.data() + start, out.size() - start, input.data(), input.size());
    QUARN_EXPECT(!ZSTD_isError(written), "zstd encodes");
    out.resize(start + written);
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> input, int level) {
    std::vector<std::uint8_t> out;
    zstd_compress_into(out, input, level);
    return out;
}

namespace {

std::expected<void, ZstdError> decompress_bounded_with(ZSTD_DCtx* ctx, std::vector<std::uint8_t>& out,
                                                       std::span<const std::uint8_t> input, std::size_t cap) {
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    // The declared size is unverified: it may size the first buffer only as far as the input
    // could plausibly expand; beyond that the buffer grows with what really decompresses.
    constexpr std::size_t kMinInitial = 1u << 20;
    constexpr std::size_t kPlausibleRatio = 16;
    const std::size_t plausible =
        std::max(kMinInitial, input.size() > SIZE_MAX / kPlausibleRatio ? SIZE_MAX : input.size() * kPlausibleRatio);
    std::size_t initial = plausible;
    if (const auto declared = ZSTD_getFrameContentSize(input.data(), input.size());
        declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR)
        initial = static_cast<std::size_t>(std::min<unsigned long long>(declared, plausible));
    initial = std::min(std::max<std::size_t>(initial, 1), limit);

    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, window_log_max(limit));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    // zstd is offered `room` bytes, whatever the buffer held before: with more room than the frame
    // declares it takes another path and names a corrupt frame's fault differently, so a reused
    // buffer's size must not show in the outcome. A reused buffer keeps its size (growing it only
    // zero-fills the new tail).
    std::size_t room = initial;
    if (out.size() < room)
        out.resize(room);
    std::size_t produced = 0;
    std::size_t last = 0;
    while (true) {
        ZSTD_outBuffer o{out.data(), room, produced};
        last = ZSTD_decompressStream(ctx, &o, &in);
        produced = o.pos;
        if (ZSTD_isError(last)) {
            out.clear();
            return std::unexpected(ZstdError{ZstdError::Corrupt{ZSTD_getErrorName(last)}});
        }
        if (produced > cap) {
            out.clear();
            return std::unexpected(ZstdError{ZstdError::TooLarge{cap}});
        }
        if (in.pos == in.size && (last == 0 || produced < room))
            break; // frame finished, or the decoder had room left and so holds nothing back
        if (produced == room) {
            if (room >= limit) {
                out.clear();
                return std::unexpected(ZstdError{ZstdError::TooLarge{cap}});
            }
            room = std::min(limit, std::max<std::size_t>(room * 2, 4096));
            if (out.size() < room)
                out.resize(room);
        }
    }
    out.resize(produced);
    if (last != 0) {
        out.clear();
        return std::unexpected(ZstdError{ZstdError::Incomplete{}});
    }
    return {};
}

} // namespace

std::expected<void, ZstdError> zstd_decompress_bounded_into(std::vector<std::uint8_t>& out,
                                                           std::span<const std::uint8_t> input, std::size_t cap) {
    struct Release {
        ~Release() { release_large_dctx(); }
    } release;
    auto& slot = thread_dctx_slot();
    ZSTD_DCtx* ctx = thread_dctx();
    const bool fresh = std::exchange(slot.fresh, false);
    auto result = decompress_bounded_with(ctx, out, input, cap);
    if (result || fresh)
        return result;
    // A context keeps the buffers an earlier, larger frame needed, and with more room a frame
    // that holds more than it declares fails at another check, under another name. An error is
    // named as a new context names it, so the same input gives the same text whatever this thread
    // decoded before.
    slot.ctx.reset();
    ctx = thread_dctx();
    slot.fresh = false;
    return decompress_bounded_with(ctx, out, input, cap);
}

std::optional<std::uint64_t> zstd_frame_content_size(std::span<const std::uint8_t> input) {
    const auto declared = ZSTD_getFrameContentSize(input.data(), input.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR)
        return std::nullopt;
    return declared;
}

bool zstd_decompress_exact_in_steps(std::span<std::uint8_t> out, std::span<const std::uint8_t> input,
                                    const std::function<void(std::size_t)>& progress) {
    // Compressed bytes fed per call: small enough that the reader starts early, large enough
    // that the calls cost nothing.
    constexpr std::size_t kInputStep = 16 * 1024;
    ZSTD_DCtx* ctx = thread_dctx();
    thread_dctx_slot().fresh = false;
    ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    // The other decoders of this thread expect the default (buffered) output.
    struct Restore {
        ZSTD_DCtx* ctx;
        ~Restore() {
            ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
            release_large_dctx();
        }
    } restore{ctx};
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx, ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, window_log_max(out.size()))))
        return false;
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // Feed the input in steps over one stable output buffer (zstd writes straight into it).
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = std::min(input.size(), pos + kInputStep);
        ZSTD_inBuffer in{input.data(), end, pos};
        const std::size_t before = o.pos;
        const std::size_t ret = ZSTD_decompressStream(ctx, &o, &in);
        if (ZSTD_isError(ret))
            return false;
        const bool moved = in.pos != pos || o.pos != before;
        pos = in.pos;
        if (o.pos != before)
            progress(o.pos);
        if (ret == 0)
            return o.pos == out.size() && pos == input.size();
        if (!moved)
            return false; // input ended inside the frame, or the frame wants more room than it declared
    }
}

struct ZstdArrivingFrame::Ctx {
    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx{ZSTD_createDCtx()};
};

ZstdArrivingFrame::ZstdArrivingFrame() = default;
ZstdArrivingFrame::~ZstdArrivingFrame() = default;

bool ZstdArrivingFrame::begin(std::span<std::uint8_t> out) {
    // The buffer-less decoder names the size of each next piece and reads it in place; the flat
    // output makes the frame's window size allocate nothing.
    if (!m_ctx)
        m_ctx = std::make_unique<Ctx>();
    if (!m_ctx->dctx || ZSTD_isError(ZSTD_decompressBegin(m_ctx->dctx.get())))
        return false;
    m_out = out;
    m_pos = 0;
    m_produced = 0;
    return true;
}

std::size_t ZstdArrivingFrame::input_wanted() const {
    return m_pos + ZSTD_nextSrcSizeToDecompress(m_ctx->dctx.get());
}

ZstdArrivingFrame::State ZstdArrivingFrame::advance(const std::uint8_t* input, std::size_t input_size,
                                                    std::size_t have,
                                                    const std::function<void(std::size_t)>& progress) {
    ZSTD_DCtx* ctx = m_ctx->dctx.get();
    while (true) {
        const std::size_t need = ZSTD_nextSrcSizeToDecompress(ctx);
        if (need == 0)
            return m_produced == m_out.size() && m_pos == input_size ? State::Done : State::Refused;
        if (need > input_size - m_pos)
            return State::Refused;
        if (m_pos + need > have)
            return State::NeedInput;
        const std::size_t written =
            ZSTD_decompressContinue(ctx, m_out.data() + m_produced, m_out.size() - m_produced, input + m_pos, need);
        if (ZSTD_isError(written))
            return State::Refused;
        m_pos += need;
        if (written > 0) {
            m_produced += written;
            progress(m_produced);
        }
        if (ZSTD_nextInputType(ctx) == ZSTDnit_skippableFrame)
            return State::Refused; // one data frame only
    }
}

std::expected<std::vector<std::uint8_t>, ZstdError> zstd_decompress_bounded(std::span<const std::uint8_t> input,
                                                                           std::size_t cap) {
    std::vector<std::uint8_t> out;
    if (auto r = zstd_decompress_bounded_into(out, input, cap); !r)
        return std::unexpected(r.error());
    return out;
}

} // namespace quarn_core
