#pragma once
// How an operation on a QUIC connection failed, apart from the handles so that error types
// wrapping it need not see the transport.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quarn_net {

/// Why an operation on a connection, one of its streams or its datagrams failed.
struct QuicError {
    /// The connection has closed: the text of what closed it.
    struct ConnectionClosed {
        std::string text;
        friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
    };
    struct ResetByPeer {
        std::uint64_t code = 0;
        friend bool operator==(const ResetByPeer&, const ResetByPeer&) = default;
    };
    struct StoppedLocally {
        friend bool operator==(const StoppedLocally&, const StoppedLocally&) = default;
    };
    /// The transport let go of the stream while the connection stays open.
    struct StreamClosed {
        friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
    };
    struct WriteRefused {
        friend bool operator==(const WriteRefused&, const WriteRefused&) = default;
    };
    struct AlreadyFinished {
        friend bool operator==(const AlreadyFinished&, const AlreadyFinished&) = default;
    };
    struct NoDatagrams {
        friend bool operator==(const NoDatagrams&, const NoDatagrams&) = default;
    };
    struct DatagramTooLarge {
        std::size_t size = 0;
        std::size_t max = 0;
        friend bool operator==(const DatagramTooLarge&, const DatagramTooLarge&) = default;
    };
    /// A datagram frame carries at least one byte.
    struct EmptyDatagram {
        friend bool operator==(const EmptyDatagram&, const EmptyDatagram&) = default;
    };

    std::variant<ConnectionClosed, ResetByPeer, StoppedLocally, StreamClosed, WriteRefused, AlreadyFinished,
                 NoDatagrams, DatagramTooLarge, EmptyDatagram>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The close text, "stream reset by peer with code N", "stream stopped locally", "stream
    /// closed", "stream was reset or stopped by the peer", "stream already finished", "the peer
    /// does not accept datagrams", "datagram of N bytes exceeds the peer's M bytes", "datagram is
    /// empty".
    std::string message() const;
    friend bool operator==(const QuicError&, const QuicError&) = default;
};

} // namespace quarn_net
