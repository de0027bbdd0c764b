#include <quarn_render/file_replacement.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <charconv>
#include <climits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quarn_render {

namespace {

std::unexpected<FileReplacementError> replacement_refused(int error) {
    // A failing stream that set no errno still failed.
    return std::unexpected(FileReplacementError{error != 0 ? error : EIO});
}

/// Where this process's temporary names start: a point drawn at start-up, so that names a run
/// left behind and nothing can remove (a FIFO, a folder, another user's file) are not the names a
/// later run with the same pid tries first.
std::uint64_t first_replacement_counter() {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         (static_cast<std::uint64_t>(::getpid()) << 32);
    try {
        std::random_device device;
        seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
    } catch (const std::exception&) {
        // No entropy source: the clock alone still moves the start from run to run.
    }
    // SplitMix64's finaliser, kept to 32 bits so that the names stay short.
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBULL;
    return (seed ^ (seed >> 31)) >> 32;
}

std::atomic<std::uint64_t> g_replacement_counter{first_replacement_counter()};

/// The decimal number that is exactly `text`, written as this file's names write numbers: no sign,
/// no leading zero.
std::optional<std::uint64_t> plain_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

/// The writer's process id in `name` when it is one of our temporaries of `stem`
/// ("." target ".tmp-" pid "-" counter). The id keeps the names of live writers apart; it does not
/// tell whether its writer still runs.
std::optional<pid_t> temporary_owner(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem))
        return std::nullopt;
    name.remove_prefix(stem.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || !plain_number(name.substr(dash + 1)))
        return std::nullopt;
    const std::optional<std::uint64_t> pid = plain_number(name.substr(0, dash));
    if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX))
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

/// Removes the temporaries of `target` that a writer killed before its commit left behind. A live
/// writer holds an exclusive lock on its open temporary, so a temporary whose lock can be taken
/// has no writer, whatever process id its name carries: after a process id is reused (a capture
/// running as PID 1 in a container, again and again) the name says nothing. Every other file
/// stays. Failures are ignored: the cleanup only saves space.
void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::string stem = "." + target.filename().string() + ".tmp-";
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (!temporary_owner(entries->path().filename().string(), stem))
            continue;
        const std::filesystem::path& path = entries->path();
        // Non-blocking: a FIFO under such a name must not hold the writer up.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        // The name must still be the file that was locked when it is unlinked.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

/// Takes the writer's lock on a temporary just created; false when a cleanup removed it (or holds
/// it for that) between the creation and the lock.
bool hold_temporary(int fd) {
    struct stat info {};
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0;
}

} // namespace

std::string FileReplacementError::message() const { return std::system_category().message(error); }

std::expected<FileReplacement, FileReplacementError> FileReplacement::create(const std::filesystem::path& target) {
    remove_stale_temporaries(target);
    // Beside the target, so the final rename stays within one file system and is atomic.
    const std::string stem = "." + target.filename().string() + fmt::format(".tmp-{}-", ::getpid());
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path temporary =
            target.parent_path() / (stem + std::to_string(g_replacement_counter.fetch_add(1)));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return replacement_refused(errno);
        }
        if (!hold_temporary(fd)) {
            ::close(fd);
            continue;
        }
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return replacement_refused(error);
        }
        return FileReplacement(target, std::move(temporary), file);
    }
    return replacement_refused(EEXIST);
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : m_target(std::move(other.m_target)), m_temporary(std::move(other.m_temporary)), m_file(other.m_file) {
    other.m_file = nullptr;
}

FileReplacement::~FileReplacement() {
    // The name goes while the lock is still held, so no cleanup can take it for a stale one.
    if (m_file != nullptr) {
        ::unlink(m_temporary.c_str());
        std::fclose(m_file);
    }
}

std::expected<void, FileReplacementError> FileReplacement::write(std::span<const std::uint8_t> bytes) {
    if (m_file == nullptr)
        return replacement_refused(EBADF);
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
        return replacement_refused(errno);
    return {};
}

std::expected<void, FileReplacementError> FileReplacement::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, FileReplacementError> FileReplacement::commit() {
    if (m_file == nullptr)
        return replacement_refused(EBADF);
    std::FILE* file = m_file;
    m_file = nullptr;
    errno = 0;
    int error = 0;
    // The bytes must be on disk before the name moves, or a crash could leave a short file
    // under the target's name. The name moves while the file is open and locked: once closed, a
    // cleanup of another writer could take the temporary for a stale one.
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)
        error = errno != 0 ? errno : EIO;
    if (error == 0 && std::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        error = errno != 0 ? errno : EIO;
    if (error != 0) {
        ::unlink(m_temporary.c_str());
        std::fclose(file);
        return replacement_refused(error);
    }
    // Everything was flushed and synced, and the target is already replaced: closing has nothing
    // left that could fail the replacement.
    std::fclose(file);
    return {};
}

std::expected<void, FileReplacementError> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = FileReplacement::create(path);
    if (!file)
        return std::unexpected(std::move(file.error()));
    if (auto written = file->write(bytes); !written)
        return written;
    return file->commit();
}

} // namespace quarn_render
