#pragma once
// The files a server program writes for its clients: the certificate's fingerprint, the join
// token and the address. Each is written whole under a temporary name beside it and renamed, so a
// reader never sees part of one; the token file is made readable by its owner alone, from its
// first byte on.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <asio.hpp>

#include <quarn_net/tls.hpp>

namespace quarn_server {

/// Why a run file was not written.
struct RunFileError {
    /// Something other than a regular file stands at the path (a FIFO, a device, a folder, or
    /// a link to one), which the rename would replace.
    struct NotRegular {
        std::filesystem::path path;
        friend bool operator==(const NotRegular&, const NotRegular&) = default;
    };
    struct Write {
        std::filesystem::path path;
        std::string text;
        friend bool operator==(const Write&, const Write&) = default;
    };
    std::variant<NotRegular, Write> value;

    const std::filesystem::path& path() const;
    /// "run file {path} is not a regular file", "could not write {path}: {text}".
    std::string message() const;
    friend bool operator==(const RunFileError&, const RunFileError&) = default;
};

enum class FileAccess : std::uint8_t {
    Public,  ///< readable by all (0644)
    Secret,  ///< readable and writable by the owner alone (0600)
};

/// Writes `text` and a line feed to `path` (making its folder), atomically, in place of a
/// regular file or a link (the link itself is replaced, its target left as it is). Errors:
/// NotRegular, Write.
std::expected<void, RunFileError> write_run_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access);

/// "127.0.0.1:4433" or "[::1]:4433".
std::string address_text(const asio::ip::udp::endpoint& address);

/// The paths a program was given; an empty path is not written.
struct RunFiles {
    std::filesystem::path fingerprint_file;
    std::filesystem::path join_token_file;
    std::filesystem::path address_file;
};

/// The fingerprint (64 hex digits), the token (64 hex digits, secret) and the address text, each
/// to its file. Errors: a path that is not a regular file (before any is written), or else the
/// first file that failed.
std::expected<void, RunFileError> write_run_files(const RunFiles& files, const quarn_net::Fingerprint& fingerprint,
                                                  const quarn_net::JoinToken& token,
                                                  const asio::ip::udp::endpoint& address);

} // namespace quarn_server
