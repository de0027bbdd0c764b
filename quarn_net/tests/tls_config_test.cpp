/*
 * Checks the parts of the connection layer that need no network: parsing and printing of
 * fingerprints and tokens, the certificate pin, the TLS offer, settings from the environment,
 * error texts and the routing of the TLS library's log. Most tests walk a table of inputs and
 * expected results, so a new case is a new row. Two tests change process-wide state, an
 * environment variable and the log settings, and put it back before they end.
 */
#include <cstdlib>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/log.hpp>
#include <quarn_net/config.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_net/tls.hpp>

using namespace quarn_net;

namespace {

// 64 hex digits, so 32 bytes, with letters among them so that changing the case gives a different
// text.
const std::string kDigits = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";

// White space, Unicode's included, is trimmed at both ends, and what remains has to be exactly 64
// hex digits of either case.
TEST(Fingerprint, ParsesTrimmedTextAndRejectsEverythingElse) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string upper = kDigits;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Still 64 characters long, so only the wrong character can be the ground for refusing it.
    std::string with_g = kDigits;
    with_g[10] = 'g';
    std::string multibyte = kDigits.substr(0, 62) + "\xc3\xa9";  // 64 bytes, one non-ASCII char
    // The row with the inner space has 32 + 1 + 31 = 64 characters, which shows that white space
    // is dropped at the ends only. The badly encoded rows must not be taken for the characters
    // they resemble.
    const Case cases[] = {
        {kDigits, true},
        {kDigits + "\n", true},
        {"  \t" + kDigits + "\r\n", true},
        {"\xe3\x80\x80" + kDigits + "\xc2\xa0", true},  // ideographic space, no-break space
        {upper, true},
        {kDigits.substr(0, 63), false},
        {kDigits + "0", false},
        {with_g, false},
        {multibyte, false},
        {"", false},
        {kDigits.substr(0, 32) + " " + kDigits.substr(33), false},
        {"\xc0\xa0" + kDigits, false},          // an overlong-encoded space is no white space
        {kDigits + "\xe0\x80\x8a", false},      // an overlong line feed
        {kDigits + "\xed\xa0\x80", false},      // a surrogate
        {"\x85" + kDigits, false},                // a lone continuation byte
    };
    for (const auto& c : cases) {
        auto f = Fingerprint::from_hex(c.text);
        EXPECT_EQ(f.has_value(), c.ok) << c.text;
        if (f && c.ok) {
            // The upper-case row comes back in lower case too, so to_hex gives one form however
            // the text was written.
            EXPECT_EQ(f->to_hex(), kDigits);
            // The first pair of digits becomes byte 0 and the last pair byte 31.
            EXPECT_EQ(f->bytes[0], 0x0a);
            EXPECT_EQ(f->bytes[31], 0xf9);
        }
    }
}

// The debug form wraps the digits in the type's name, while fmt prints them bare, in a form that
// from_hex reads back.
TEST(Fingerprint, DebugAndFormattedForms) {
    auto f = Fingerprint::from_hex(kDigits).value();
    EXPECT_EQ(f.debug(), "Fingerprint(" + kDigits + ")");
    EXPECT_EQ(f.debug().rfind("Fingerprint(0a", 0), 0u);
    EXPECT_EQ(fmt::format("{}", f), kDigits);
}

// A token trims and parses as a fingerprint does, but its bytes are to be had only through
// expose_secret. Both printed forms are searched for the digits' first and last four characters,
// so a shortened print would be caught as well.
TEST(JoinToken, SameParserButNeverShowsItsDigits) {
    auto t = JoinToken::from_hex(" " + kDigits + "\n").value();
    EXPECT_EQ(t.expose_secret(), Fingerprint::from_hex(kDigits)->bytes);
    for (const std::string& shown : {t.debug(), fmt::format("{}", t)}) {
        EXPECT_EQ(shown.find("0a1b"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("e8f9"), std::string::npos) << shown;
    }
    EXPECT_FALSE(JoinToken::from_hex(kDigits.substr(1)).has_value());
}

// The verifier compares the digest of the bytes it is given and doesn't parse them, so a few bytes
// that form no whole certificate are enough here.
TEST(PinnedServerVerifier, AcceptsOnlyTheCertificateWhoseDigestIsPinned) {
    std::vector<std::uint8_t> der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x01, 0x01};
    PinnedServerVerifier v{Fingerprint{quarn_core::blake3(der)}, CryptoProvider::default_provider()};
    EXPECT_TRUE(v.verify_server_cert(der));
    auto changed = der;
    // One flipped bit gives another digest, and the check has to fail.
    changed.back() ^= 1;
    EXPECT_FALSE(v.verify_server_cert(changed));
    EXPECT_NE(v.debug().find("expected: Fingerprint("), std::string::npos);
}

// GnuTLS's numbers for the key exchange groups and ciphers, in the order they are offered.
struct Offer {
    std::vector<unsigned> groups;
    std::vector<unsigned> ciphers;
};

// Lets GnuTLS itself expand a priority string, so the tests compare what would be offered and not
// how the string is spelt.
Offer offer_of(const std::string& priority) {
    gnutls_priority_t p;
    const char* err = nullptr;
    EXPECT_EQ(gnutls_priority_init(&p, priority.c_str(), &err), 0) << priority;
    const unsigned* list = nullptr;
    Offer o;
    int n = gnutls_priority_group_list(p, &list);
    // A negative count is an error code and is taken as an empty list. The array belongs to the
    // priority object, so it is copied before the deinit below.
    o.groups.assign(list, list + std::max(n, 0));
    n = gnutls_priority_cipher_list(p, &list);
    o.ciphers.assign(list, list + std::max(n, 0));
    gnutls_priority_deinit(p);
    return o;
}

// The cheapest exchange and suite lead the offer, and nothing the library offers by default is
// dropped, so a server that takes only one of the others still agrees on it.
TEST(CryptoProvider, LeadsWithX25519AndAes128GcmAndKeepsTheLibrarysDefaults) {
    const Offer ours = offer_of(CryptoProvider::default_provider()->priority);
    // The library's defaults narrowed to TLS 1.3, the version QUIC is built on.
    const Offer library = offer_of("NORMAL:-VERS-ALL:+VERS-TLS1.3");
    // Stops the test on an empty list, as front() below would be undefined on one.
    ASSERT_FALSE(ours.groups.empty());
    ASSERT_FALSE(ours.ciphers.empty());
    EXPECT_EQ(ours.groups.front(), GNUTLS_GROUP_X25519);
    EXPECT_EQ(ours.ciphers.front(), GNUTLS_CIPHER_AES_128_GCM);
    // Takes its list by value, so the offer's own order stays as it was. Comparing sorted lists
    // ignores the order but notices both a dropped entry and an added one.
    const auto sorted = [](std::vector<unsigned> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(ours.groups), sorted(library.groups));
    EXPECT_EQ(sorted(ours.ciphers), sorted(library.ciphers));
}

struct EnvCase {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds expected;
};

TEST(NetConfig, HandshakeTimeoutFromEnvironment) {
    using namespace std::chrono;
    // The value is a whole number of milliseconds above zero, with at most one leading plus.
    // Anything else falls back to the default of 5 s, including surrounding spaces and
    // 18446744073709551616, which is one more than 64 bits can hold.
    const EnvCase cases[] = {
        {nullptr, seconds(5)},
        {"", seconds(5)},
        {"abc", seconds(5)},
        {"-5", seconds(5)},
        {"0", seconds(5)},
        {" 250", seconds(5)},
        {"250 ", seconds(5)},
        {"++250", seconds(5)},
        {"18446744073709551616", seconds(5)},
        {"+250", milliseconds(250)},
        {"1500", seconds(1) + nanoseconds(500000000)},
        {"1", milliseconds(1)},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv(kHandshakeTimeoutVariable, c.value, 1);
        else
            unsetenv(kHandshakeTimeoutVariable);
        auto config = NetConfig::from_env();
        EXPECT_EQ(config.handshake_timeout, c.expected) << (c.value ? c.value : "<unset>");
        // The remaining settings keep their defaults in each row, whether the variable is valid,
        // malformed or unset.
        EXPECT_EQ(config.heartbeat_interval, milliseconds(500));
        EXPECT_EQ(config.idle_timeout, seconds(30));
        EXPECT_EQ(config.keep_alive_interval, seconds(2));
        EXPECT_EQ(config.control_record_cap, 65536u);
        EXPECT_EQ(config.bulk_part_cap, 1048576u);
        EXPECT_EQ(config.max_transfer_bytes, 67108864u);
        EXPECT_EQ(config.datagram_cap, 1100u);
        EXPECT_EQ(config.max_bulk_streams, 4u);
        EXPECT_FALSE(config.udp_receive_buffer.has_value());
        EXPECT_FALSE(config.experimental_bbr);
    }
    // The environment belongs to the whole process, so a value left behind would reach tests that
    // run later.
    unsetenv(kHandshakeTimeoutVariable);
}

TEST(NetError, DisplayTexts) {
    using namespace std::chrono;
    struct Case {
        NetError error;
        std::string text;
    };
    // Durations are shown in the largest unit that gives at least 1, without trailing zeros: 1500
    // ms reads "1.5s", 2500 microseconds "2.5ms" and 500 ms stays "500ms". Nested errors put their
    // own context before the inner error's text.
    const Case cases[] = {
        {NetError::timed_out(milliseconds(1500)), "timed out after 1.5s"},
        {NetError::timed_out(seconds(5)), "timed out after 5s"},
        {NetError::timed_out(milliseconds(500)), "timed out after 500ms"},
        {NetError::timed_out(milliseconds(1)), "timed out after 1ms"},
        {NetError::timed_out(microseconds(2500)), "timed out after 2.5ms"},
        {NetError::timed_out(microseconds(250)), "timed out after 250\u00b5s"},
        {NetError::timed_out(nanoseconds(7)), "timed out after 7ns"},
        {NetError::rejected(JoinRejection::at_capacity()), "authentication rejected: server is at capacity"},
        {NetError::rejected(JoinRejection::token_mismatch()), "authentication rejected: join token mismatch"},
        {NetError::malformed("server closed before reply"),
         "authentication rejected: malformed authentication message: server closed before reply"},
        {NetError::rejected(JoinRejection::incompatible_handshake("x")),
         "authentication rejected: incompatible handshake: x"},
        {NetError::quic(NetError::QuicConnection::Fault::InvalidCountsOrTimers),
         "quic connection: invalid transport counts or timers"},
        {NetError::quic(NetError::QuicConnection::NonDatagramTag{9}),
         "quic connection: datagram carried non-datagram tag 9"},
        {NetError::quic(NetError::QuicConnection::ControlStream{QuicError{QuicError::StreamClosed{}}}),
         "quic connection: control stream: stream closed"},
        {NetError::quic(NetError::QuicConnection::Handshake{QuicError{QuicError::ConnectionClosed{"timed out"}}}),
         "quic connection: quic handshake: timed out"},
        {NetError::connection_lost(QuicError{QuicError::ConnectionClosed{"gone"}}), "connection lost: gone"},
        {NetError::tls("idle timeout out of range: x"), "tls configuration: idle timeout out of range: x"},
        {NetError::tls(NetError::Tls::Fault::IdleTimeoutOutOfRange),
         "tls configuration: idle timeout out of range: value exceeds the QUIC variable-length integer range"},
        {NetError::framing(FramingError::declared_too_large(65537, 65536)),
         "framed record declares 65537 bytes; channel cap is 65536"},
        {NetError::framing(FramingError::stream(QuicError{QuicError::ConnectionClosed{"reset"}})),
         "quic stream: reset"},
        {NetError::framing(
             FramingError::stream(quarn_protocol::FrameError::body(quarn_protocol::DecodeError::BadBool))),
         "quic stream: body did not decode: Found a bool that wasn't 0 or 1"},
        {NetError::control_envelope(ControlEnvelopeError{ControlEnvelopeError::UnknownKind{3}}),
         "quic stream: unknown control envelope kind 3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.message(), c.text);
}

// A frame's payload refused by the layer above keeps that layer's typed error: shown by it,
// compared by it, and given back only as its own type.
TEST(FramingError, APayloadErrorKeepsTheLayersOwnError) {
    const ControlEnvelopeError kind3{ControlEnvelopeError::UnknownKind{3}};
    const FramingError a = FramingError::stream(PayloadError::of(kind3));
    EXPECT_EQ(a.message(), "quic stream: unknown control envelope kind 3");
    EXPECT_EQ(a, FramingError::stream(PayloadError::of(kind3)));
    // The same type with another value has to differ, so the comparison reaches into the stored
    // error and not only to its type.
    EXPECT_NE(a, FramingError::stream(PayloadError::of(ControlEnvelopeError{ControlEnvelopeError::UnknownKind{4}})));
    EXPECT_NE(a, FramingError::stream(quarn_protocol::FrameError::body(quarn_protocol::DecodeError::BadBool)));
    // An empty payload equals another empty one but no payload that holds an error.
    EXPECT_NE(PayloadError::of(kind3), PayloadError{});
    EXPECT_EQ(PayloadError{}, PayloadError{});
    const auto& payload = std::get<PayloadError>(std::get<FramingError::Stream>(a.value).cause);
    // Stops here on null, since the next line dereferences the result.
    ASSERT_NE(payload.get<ControlEnvelopeError>(), nullptr);
    EXPECT_EQ(*payload.get<ControlEnvelopeError>(), kind3);
    // Asking for a type other than the stored one gives null rather than a converted error.
    EXPECT_EQ(payload.get<quarn_protocol::FrameError>(), nullptr);
    // The connection's error for an envelope is that framing error.
    EXPECT_EQ(NetError::control_envelope(kind3), NetError::framing(a));
    // A stream error that came from the transport carries no envelope error, so the lookup gives
    // null.
    EXPECT_EQ(NetError::framing(FramingError::stream(QuicError{QuicError::StreamClosed{}})).control_envelope_error(),
              nullptr);
}

// The argument order matters where two numbers are passed: what was found comes first and the
// total, cap or expected value second, as in part 3 where 2 was expected.
TEST(FramingError, DisplayTexts) {
    EXPECT_EQ(FramingError::record_too_large(5, 4).message(), "record is 5 bytes; channel cap is 4");
    EXPECT_EQ(FramingError::ended_mid_frame(30, 100).message(), "stream ended mid-frame after 30 of 100 bytes");
    EXPECT_EQ(FramingError::too_many_parts(4096).message(), "bulk transfer contains more than 4096 parts");
    EXPECT_EQ(FramingError::mixed_transfer_ids().message(), "bulk stream mixes transfer ids");
    EXPECT_EQ(FramingError::unexpected_part_index(3, 2).message(), "bulk part index 3 is not the expected 2");
    EXPECT_EQ(FramingError::part_hash_mismatch(7).message(), "bulk part 7 hash does not match its payload");
}

// The variants are numbered as the framing layer documents them, the transport's Stream last.
TEST(FramingError, VariantsInTheirNumberedOrder) {
    // The second member is the position in the variant, so adding or moving an alternative shifts
    // the ones behind it and fails here.
    const std::pair<FramingError, std::size_t> cases[] = {
        {FramingError::declared_too_large(2, 1), 0},
        {FramingError::record_too_large(2, 1), 1},
        {FramingError::ended_mid_frame(1, 4), 2},
        {FramingError::too_many_parts(4096), 3},
        {FramingError::mixed_transfer_ids(), 4},
        {FramingError::unexpected_part_index(3, 2), 5},
        {FramingError::part_hash_mismatch(7), 6},
        {FramingError::stream(QuicError{QuicError::StreamClosed{}}), 7},
    };
    for (const auto& [error, index] : cases)
        EXPECT_EQ(error.value.index(), index) << error.message();
}

TEST(JoinRejection, WireForm) {
    using quarn_protocol::BodyReader;
    // The first byte selects the reason. Reasons with a text follow it with a length and that many
    // bytes of UTF-8, so 2, 2, 'h', 'i' is reason 2 with "hi". An unknown reason, here 4, is an
    // error and not a default.
    auto decode = [](std::vector<std::uint8_t> bytes) {
        BodyReader r(bytes);
        return JoinRejection::decode_body(r);
    };
    EXPECT_EQ(decode({3}).value(), JoinRejection::at_capacity());
    EXPECT_EQ(decode({0}).value(), JoinRejection::token_mismatch());
    EXPECT_EQ(decode({2, 2, 'h', 'i'}).value(), JoinRejection::malformed_authentication("hi"));
    EXPECT_FALSE(decode({4}).has_value());
    EXPECT_FALSE(decode({1, 3, 'h', 'i'}).has_value());        // shorter than declared
    EXPECT_FALSE(decode({1, 2, 0xff, 0xfe}).has_value());      // not UTF-8
}

// GnuTLS's own debug output, once asked for, comes as the logger's events, so it goes the way the
// program sends every line instead of straight to standard error.
TEST(TlsLog, GnuTlsDebugOutputComesAsLogEvents) {
    std::vector<std::string> lines;
    // The events are expected at info level, so the filter has to let that level through before
    // GnuTLS starts to log.
    quarn_core::log::set_filter("info");
    quarn_core::log::set_line_writer([&lines](std::string_view line) { lines.emplace_back(line); });
    route_tls_log();
    gnutls_global_set_log_level(2);
    gnutls_priority_t priority = nullptr;
    const char* error_at = nullptr;
    const int initialised = gnutls_priority_init(&priority, "NORMAL", &error_at);
    // Logging is switched off and the writer replaced before the first assertion. The writer holds
    // a reference to `lines`, and a failed ASSERT returns at once, which would leave it pointing
    // at a destroyed vector.
    gnutls_global_set_log_level(0);
    quarn_core::log::set_line_writer({});
    ASSERT_EQ(initialised, 0);
    // Reached only after a successful init, so there is a priority object to release.
    gnutls_priority_deinit(priority);
    // One matching line is enough, as the library's wording and number of messages are its own.
    // The line must carry the info level, the TLS log target and, at its end, the GnuTLS level
    // that was set above.
    const bool routed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" info quarn_net::tls: ") != std::string::npos && line.ends_with(" gnutls_level=2");
    });
    EXPECT_TRUE(routed) << fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace
