#pragma once
// The dense 64 MiB worlds of the transfer benchmarks, and the server of the bulk baseline
// benchmark with what it and the benchmark say to each other over their socket pair.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <quarn_testsupport/test_server.hpp>

#include "../../tests/net/transfer_fixture.hpp"

namespace quarn_client_bench {

namespace qp = quarn_protocol;

/// A stream of one terrain volume of 1024 dense bricks (64 MiB of cells) in 16 segments, and its
/// chained hash.
struct DenseWorld {
    std::vector<std::uint8_t> bytes;
    quarn_core::Hash32 chained{};
    std::uint64_t decoded_bytes = 0;
};

/// Each cell drawn by `cell` from a generator seeded with `seed`.
template <typename Cell>
DenseWorld dense_world(std::uint16_t segment_schema, std::uint64_t seed, Cell cell) {
    using namespace quarn_client::net::testing;
    constexpr std::uint32_t kBricks = 1024;
    constexpr std::uint32_t kPerSegment = 64;
    constexpr std::uint32_t kSegments = kBricks / kPerSegment;
    std::mt19937_64 rng(seed);
    DenseWorld out;
    qp::BaselineManifest manifest{segment_schema, kSegments, 1, kBricks, std::uint64_t{kBricks} * qp::kDenseBrickCost,
                                  static_cast<std::uint32_t>(kPerSegment * qp::kDenseBrickCost)};
    const auto manifest_body = body_of(manifest);
    out.bytes = frame(0, manifest_body);
    std::vector<quarn_core::Hash32> hashes;
    for (std::uint32_t s = 0; s < kSegments; ++s) {
        qp::VolumeRange range{1, std::nullopt, s * kPerSegment, {}, s + 1 == kSegments};
        if (s == 0)
            range.header = qp::VolumeHeader{0, qp::VolumeOwner::terrain(), std::nullopt};
        for (std::uint32_t b = 0; b < kPerSegment; ++b) {
            const std::uint32_t i = s * kPerSegment + b;
            std::vector<quarn_voxel::MaterialId> cells(qp::kDenseCells);
            for (auto& c : cells)
                c = cell(rng);
            range.bricks.push_back({quarn_voxel::BrickCoord{i % 16, (i / 16) % 8, i / 128}, 1, false,
                                    qp::BrickPayload{qp::BrickPayload::Dense{std::move(cells)}}});
        }
        quarn_core::Hash32 h;
        const auto f = frame(1, segment_body(qp::BaselineSegment{s, {std::move(range)}}, &h));
        hashes.push_back(h);
        out.bytes.insert(out.bytes.end(), f.begin(), f.end());
    }
    out.chained = qp::baseline_chain_hash(manifest_body, hashes);
    out.decoded_bytes = std::uint64_t{kBricks} * qp::kDenseCells * sizeof(quarn_voxel::MaterialId);
    return out;
}

/// A world version 2 stream whose cells take two varint bytes and compress to well under the
/// version's 64 MiB cap, cut into bulk parts of the largest payload, as the world server cuts them.
struct BulkWorld {
    DenseWorld world;
    std::vector<std::vector<std::uint8_t>> parts;
};

inline constexpr std::uint64_t kBulkTransferId = 77;

inline const BulkWorld& bulk_world() {
    static const BulkWorld w = [] {
        BulkWorld out;
        out.world = dense_world(2, 11, [](std::mt19937_64& rng) {
            return static_cast<quarn_voxel::MaterialId>(128 + rng() % 1024);
        });
        const std::vector<std::uint8_t>& bytes = out.world.bytes;
        constexpr std::size_t kPart = qp::kBaselinePartPayloadLimit;
        for (std::size_t at = 0, i = 0; at < bytes.size(); at += kPart, ++i) {
            const std::size_t n = std::min(kPart, bytes.size() - at);
            out.parts.push_back(quarn_testsupport::baseline_part_frame(
                kBulkTransferId, static_cast<std::uint32_t>(i), {bytes.begin() + at, bytes.begin() + at + n}));
        }
        return out;
    }();
    return w;
}

/// What the server tells the benchmark once it listens. Both ends are this
/// build's programs on this machine, so the struct goes over the socket as it is.
struct ServerHello {
    bool ok = false;
    std::uint8_t address[16]{};
    bool v6 = false;
    std::uint16_t port = 0;
    std::array<std::uint8_t, 32> fingerprint{};
    std::array<std::uint8_t, 32> token{};
    std::uint64_t stream_bytes = 0;
    std::uint64_t decoded_bytes = 0;
};

// Per transfer the benchmark sends kGo; the server copies the parts for its send queue and
// answers kReady, serves the baseline the client asks for and answers kDone once the client
// acknowledges the install, or kFailed. The benchmark closing its end ends the server.
inline constexpr char kGo = 'g';
inline constexpr char kReady = 'r';
inline constexpr char kDone = 'd';
inline constexpr char kFailed = 'x';

// Runs `io(done)` until `n` bytes have gone through, or it fails or the other end closes.
template <typename Io>
bool whole(std::size_t n, Io io) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = io(done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

inline bool send_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    return whole(n, [&](std::size_t done) { return ::send(fd, p + done, n - done, MSG_NOSIGNAL); });
}

inline bool recv_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    return whole(n, [&](std::size_t done) { return ::recv(fd, p + done, n - done, 0); });
}

inline bool send_byte(int fd, char c) { return send_all(fd, &c, 1); }

/// The next byte, or '\0' when the other end is gone.
inline char recv_byte(int fd) {
    char c = 0;
    return recv_all(fd, &c, 1) ? c : '\0';
}

/// The client's next baseline acknowledgement, other records passed over; none after 20 s.
inline std::optional<qp::BaselineAck> next_ack(quarn_testsupport::TestPeer& peer) {
    for (;;) {
        auto env = peer.next_envelope(std::chrono::seconds(20));
        if (!env)
            return std::nullopt;
        if (auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&env->value))
            if (auto* ack = std::get_if<qp::BaselineAck>(&inner->record))
                return *ack;
    }
}

/// Builds the bulk world, starts the loopback test server, sends the hello over `fd`, serves one
/// client the transfers the benchmark asks for and returns once `fd` closes (0) or on a failure.
inline int serve_bulk_world(int fd) {
    const BulkWorld& w = bulk_world();
    auto server = quarn_testsupport::TestServer::start();
    const auto addr = server->address();
    ServerHello hello;
    hello.ok = w.world.bytes.size() <= 67'108'864;
    hello.v6 = addr.address().is_v6();
    if (hello.v6)
        std::ranges::copy(addr.address().to_v6().to_bytes(), hello.address);
    else
        std::ranges::copy(addr.address().to_v4().to_bytes(), hello.address);
    hello.port = addr.port();
    hello.fingerprint = server->fingerprint().bytes;
    hello.token = server->join_token().expose_secret();
    hello.stream_bytes = w.world.bytes.size();
    hello.decoded_bytes = w.world.decoded_bytes;
    if (!send_all(fd, &hello, sizeof hello) || !hello.ok)
        return 1;
    auto peer = server->next_peer(std::chrono::seconds(20));
    if (!peer)
        return 1;
    qp::BaselineBegin begin;
    begin.transfer_id = kBulkTransferId;
    begin.tick = 900;
    begin.end_stamp = 5;
    begin.world_version = 2;
    begin.total_bytes = w.world.bytes.size();
    begin.part_count = static_cast<std::uint32_t>(w.parts.size());
    while (recv_byte(fd) == kGo) {
        auto parts = w.parts;
        if (!send_byte(fd, kReady))
            break;
        if (!next_ack(*peer))
            return send_byte(fd, kFailed), 1;
        peer->send_record(begin);
        peer->open_bulk(std::move(parts));
        peer->send_record(qp::BaselineEnd{kBulkTransferId, w.world.chained, 5});
        if (!next_ack(*peer))
            return send_byte(fd, kFailed), 1;
        if (!send_byte(fd, kDone))
            break;
    }
    return 0;
}

} // namespace quarn_client_bench
