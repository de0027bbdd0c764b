/*
 * Turns control envelopes into bytes and back, and sorts incoming sequence numbers into fresh and
 * stale. An envelope is one kind byte (0 heartbeat, 1 inner record, 2 goodbye) followed by
 * little-endian fields, and encode and decode must agree on that layout. Both return failures as a
 * ControlEnvelopeError, whose text is built only when message() is called. SequenceWindow keeps
 * its own state, which neither of them touches.
 */
#include <quarn_net/control_envelope.hpp>
#include <quarn_core/utf8.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quarn_net {

namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads n bytes, lowest first, so 2C 01 00 00 gives 300. n may be at most 8, and the caller must
// have checked that p has that many.
std::uint64_t get_le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Wraps one error case so that the result converts to the return type of encode as well as that of
// decode.
template <typename Case>
std::unexpected<ControlEnvelopeError> fail(Case c) {
    return std::unexpected(ControlEnvelopeError{std::move(c)});
}

struct ControlEnvelopeErrorText {
    std::string operator()(const ControlEnvelopeError::TooShort& e) const {
        return fmt::format("control envelope is {} bytes; need at least {}", e.length, e.needed);
    }
    std::string operator()(const ControlEnvelopeError::UnknownKind& e) const {
        return fmt::format("unknown control envelope kind {}", e.kind);
    }
    std::string operator()(const ControlEnvelopeError::InnerTooLarge& e) const {
        return fmt::format("inner record frame declares {} bytes; cap is {}", e.length, e.cap);
    }
    std::string operator()(const ControlEnvelopeError::GoodbyeTooLong& e) const {
        return fmt::format("goodbye reason is {} bytes; cap is {}", e.length, e.cap);
    }
    std::string operator()(const ControlEnvelopeError::Inner& e) const { return "inner record: " + e.error.message(); }
    std::string operator()(const ControlEnvelopeError::Truncated& e) const {
        return fmt::format("truncated {}", e.field);
    }
};

} // namespace

std::string ControlEnvelopeError::message() const { return std::visit(ControlEnvelopeErrorText{}, value); }

std::vector<std::uint8_t> encode_heartbeat(std::uint64_t seq) {
    std::vector<std::uint8_t> out;
    out.reserve(9);
    out.push_back(0);
    put_u64(out, seq);
    return out;
}

std::expected<std::vector<std::uint8_t>, ControlEnvelopeError> ControlEnvelope::encode(std::uint64_t cap) const {
    using E = ControlEnvelopeError;
    if (auto* h = std::get_if<Heartbeat>(&value))
        return encode_heartbeat(h->seq);
    if (auto* r = std::get_if<InnerRecord>(&value)) {
        auto rec = quarn_protocol::encode_control_record(r->record);
        if (!rec)
            return fail(E::Inner{std::move(rec.error())});
        // cap counts the encoded record alone, without the 13 bytes of kind, sequence and length
        // before it, just as decode counts it.
        if (rec->size() > cap)
            return fail(E::InnerTooLarge{rec->size(), cap});
        std::vector<std::uint8_t> out;
        out.reserve(13 + rec->size());
        out.push_back(1);
        put_u64(out, r->seq);
        put_u32(out, static_cast<std::uint32_t>(rec->size()));
        out.insert(out.end(), rec->begin(), rec->end());
        return out;
    }
    const auto& g = std::get<Goodbye>(value);
    if (g.reason.size() > kGoodbyeReasonCap)
        return fail(E::GoodbyeTooLong{g.reason.size(), kGoodbyeReasonCap});
    std::vector<std::uint8_t> out;
    out.reserve(5 + g.reason.size());
    out.push_back(2);
    put_u32(out, static_cast<std::uint32_t>(g.reason.size()));
    out.insert(out.end(), g.reason.begin(), g.reason.end());
    return out;
}

std::expected<ControlEnvelope, ControlEnvelopeError> ControlEnvelope::decode(std::span<const std::uint8_t> f,
                                                                            std::uint64_t cap) {
    using E = ControlEnvelopeError;
    std::uint64_t n = f.size();
    if (n == 0)
        return fail(E::TooShort{0, 1});
    switch (f[0]) {
    case 0:
        if (n <= 8)
            return fail(E::Truncated{"heartbeat seq"});
        return ControlEnvelope{Heartbeat{get_le(f.data() + 1, 8)}};
    case 1: {
        // The length reported here leaves out the kind byte: a 10-byte frame reports 9 bytes with
        // 12 needed, 8 for the sequence and 4 for the length.
        if (n < 13)
            return fail(E::TooShort{n - 1, 12});
        std::uint64_t len = get_le(f.data() + 9, 4);
        // Tested before truncation, so an oversized claim is reported as such even if its bytes
        // did not come. len holds a 32-bit value in 64 bits, so len + 12 below cannot wrap.
        if (len > cap)
            return fail(E::InnerTooLarge{len, cap});
        if (n - 1 < len + 12)
            return fail(E::Truncated{"inner record"});
        auto rec = quarn_protocol::decode_control_record(f.subspan(13, static_cast<std::size_t>(len)));
        if (!rec)
            return fail(E::Inner{std::move(rec.error())});
        return ControlEnvelope{InnerRecord{get_le(f.data() + 1, 8), std::move(*rec)}};
    }
    case 2: {
        if (n < 5)
            return fail(E::TooShort{n - 1, 4});
        std::uint64_t len = get_le(f.data() + 1, 4);
        if (len > kGoodbyeReasonCap)
            return fail(E::GoodbyeTooLong{len, kGoodbyeReasonCap});
        if (n - 1 < len + 4)
            return fail(E::Truncated{"goodbye reason"});
        return ControlEnvelope{Goodbye{quarn_core::utf8_lossy(f.subspan(5, static_cast<std::size_t>(len)))}};
    }
    default:
        return fail(E::UnknownKind{f[0]});
    }
}

// Accepts a number once, and tolerates late ones down to m_window below the highest seen. A new
// highest is always fresh.
SequenceWindow::Outcome SequenceWindow::observe(std::uint64_t seq) {
    bool fresh;
    if (!m_highest || seq > *m_highest) {
        m_highest = seq;
        fresh = true;
    } else {
        // With window 4 and highest 10 the floor is 6: an unseen 6 is fresh, 5 is stale. A window
        // larger than the highest puts the floor at 0 instead of wrapping. A window of 0 makes all
        // but a new highest stale.
        std::uint64_t floor = m_window > *m_highest ? 0 : *m_highest - m_window;
        fresh = !(m_window == 0 || seq < floor ||
                  std::find(m_recent.begin(), m_recent.end(), seq) != m_recent.end());
    }
    if (fresh) {
        m_recent.push_back(seq);
        // While a number is still inside the window, at most 2 * window others can be accepted
        // after it, so 4 * window entries are enough to recognise a repeat.
        std::uint64_t keep = 4 * std::max<std::uint64_t>(m_window, 1);
        while (m_recent.size() > keep)
            m_recent.pop_front();
        ++m_accepted;
        return Outcome::Fresh;
    }
    ++m_stale;
    return Outcome::Stale;
}

} // namespace quarn_net
