#include <quarn_server/run_files.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quarn_core/hex.hpp>

namespace quarn_server {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

// The rename would put a regular file in place of a FIFO or a device node (root may replace
// /dev/null), or fail on a folder: only a missing path, a regular file or a link to one is taken.
std::expected<void, RunFileError> check_regular(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(RunFileError{RunFileError::NotRegular{path}});
    return {};
}

} // namespace

const std::filesystem::path& RunFileError::path() const {
    return std::visit([](const auto& e) -> const std::filesystem::path& { return e.path; }, value);
}

std::string RunFileError::message() const {
    if (const auto* e = std::get_if<NotRegular>(&value))
        return "run file " + e->path.string() + " is not a regular file";
    const auto& e = std::get<Write>(value);
    return "could not write " + e.path.string() + ": " + e.text;
}

std::expected<void, RunFileError> write_run_file(const std::filesystem::path& path, std::string_view text,
                                                 FileAccess access) {
    const auto fail = [&](std::string why) {
        return std::unexpected(RunFileError{RunFileError::Write{path, std::move(why)}});
    };
    if (auto regular = check_regular(path); !regular)
        return regular;
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(ec.message());
    }
    // A name of this process's own beside the file: two servers writing the same path never
    // share a temporary, and the rename is atomic within the folder.
    const std::filesystem::path temporary = path.string() + ".tmp." + std::to_string(::getpid());
    const mode_t mode = access == FileAccess::Secret ? 0600 : 0644;
    // Made with its final mode, so a secret is never readable by others, not even while empty.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return fail(errno_text(errno));
    // An older temporary of the same name may have had other bits.
    if (::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        std::filesystem::remove(temporary, ec);
        return fail(errno_text(e));
    }
    std::string content(text);
    content.push_back('\n');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            std::filesystem::remove(temporary, ec);
            return fail(errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        std::filesystem::remove(temporary, ec);
        return fail(errno_text(e));
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return fail(ec.message());
    }
    return {};
}

std::string address_text(const asio::ip::udp::endpoint& address) {
    const std::string host = address.address().to_string();
    const std::string port = std::to_string(address.port());
    return address.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

std::expected<void, RunFileError> write_run_files(const RunFiles& files, const quarn_net::Fingerprint& fingerprint,
                                                  const quarn_net::JoinToken& token,
                                                  const asio::ip::udp::endpoint& address) {
    // All are looked at before any is written, so a refusal leaves no file half of a run.
    for (const auto* path : {&files.join_token_file, &files.fingerprint_file, &files.address_file})
        if (!path->empty())
            if (auto regular = check_regular(*path); !regular)
                return regular;
    if (!files.join_token_file.empty())
        if (auto w = write_run_file(files.join_token_file, quarn_core::to_hex(token.expose_secret()),
                                    FileAccess::Secret);
            !w)
            return w;
    if (!files.fingerprint_file.empty())
        if (auto w = write_run_file(files.fingerprint_file, fingerprint.to_hex(), FileAccess::Public); !w)
            return w;
    if (!files.address_file.empty())
        if (auto w = write_run_file(files.address_file, address_text(address), FileAccess::Public); !w)
            return w;
    return {};
}

} // namespace quarn_server
