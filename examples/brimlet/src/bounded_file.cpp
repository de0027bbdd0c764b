#include <brimlet/bounded_file.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace brimlet {

namespace {

FileError io_error(int err) { return FileError{FileFault::Io, std::system_category().message(err)}; }

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Files are opened without blocking, so a FIFO or a device cannot hold the open for ever; only a
// regular file is then read (where reads of the file itself never block).
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

std::expected<std::vector<std::uint8_t>, FileError> read_fd(int fd, std::uint64_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{FileFault::Io, "not a regular file"});
    // Size the buffer from the file's current size, but let the read itself decide: files change.
    std::uint64_t hint = 0;
    if (st.st_size > 0) hint = std::uint64_t(st.st_size);
    const std::uint64_t cap = limit + 1;
    std::vector<std::uint8_t> out;
    out.resize(static_cast<std::size_t>(std::min(cap, std::max<std::uint64_t>(hint + 1, 4096))));
    std::size_t filled = 0;
    while (true) {
        if (filled == out.size()) {
            if (out.size() >= cap) break;
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.size() * 2)));
        }
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        if (n == 0) break;
        filled += std::size_t(n);
    }
    if (filled > limit) return std::unexpected(FileError{FileFault::TooLarge});
    out.resize(filled);
    return out;
}

long open_beneath(int dirfd, const char* path, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = kOpenFlags;
    how.resolve = resolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return fd;
}

// Whole-name containment: "/a/b" holds "/a/b/c" but not "/a/bc".
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& file) {
    auto f = folder.begin();
    auto p = file.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue; // trailing separator of the folder
        if (p == file.end() || *f != *p) return false;
    }
    return true;
}

std::expected<std::filesystem::path, FileError> real_path(const std::filesystem::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::unexpected(io_error(errno));
    return std::filesystem::path(buf);
}

} // namespace

std::expected<std::vector<std::uint8_t>, FileError> read_file_bounded(const std::filesystem::path& path,
                                                                     std::uint64_t limit) {
    int raw;
    do {
        raw = ::open(path.c_str(), kOpenFlags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(io_error(errno));
    Fd fd(raw);
    return read_fd(fd.get(), limit);
}

std::expected<std::vector<std::uint8_t>, FileError> read_file_beneath(const std::filesystem::path& folder,
                                                                     std::string_view relative, std::uint64_t limit) {
    const int dir_raw = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_raw < 0) return std::unexpected(io_error(errno));
    Fd dir(dir_raw);
    const std::string rel(relative);

    long fd = open_beneath(dir.get(), rel.c_str(), RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
        Fd file(static_cast<int>(fd));
        return read_fd(file.get(), limit);
    }
    const int err = errno;
    if (err == EXDEV) {
        // The walk left the folder, or met an absolute link. An absolute link may still end inside
        // the folder: resolve it, and open the resolved remainder with no links allowed at all, so
        // a link swapped in meanwhile is refused rather than followed.
        auto canonical = real_path(folder / rel);
        if (!canonical) return std::unexpected(canonical.error());
        if (!lies_within(folder, *canonical)) return std::unexpected(FileError{FileFault::Escapes});
        const auto remainder = canonical->lexically_relative(folder);
        fd = open_beneath(dir.get(), remainder.c_str(), RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
        if (fd < 0) {
            if (errno == EXDEV || errno == ELOOP) return std::unexpected(FileError{FileFault::Escapes});
            return std::unexpected(io_error(errno));
        }
        Fd file(static_cast<int>(fd));
        return read_fd(file.get(), limit);
    }
    if (err != ENOSYS) return std::unexpected(io_error(err));

    return read_file_beneath_by_real_path(folder, relative, limit);
}

std::expected<std::vector<std::uint8_t>, FileError> read_file_beneath_by_real_path(const std::filesystem::path& folder,
                                                                                  std::string_view relative,
                                                                                  std::uint64_t limit) {
    const int dir_raw = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_raw < 0) return std::unexpected(io_error(errno));
    Fd dir(dir_raw);
    const std::string rel(relative);
    int raw;
    do {
        raw = ::openat(dir.get(), rel.c_str(), kOpenFlags);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected(io_error(errno));
    Fd file(raw);
    // The descriptor is what will be read, so its real path is the one that must lie inside.
    auto actual = real_path("/proc/self/fd/" + std::to_string(raw));
    if (!actual) return std::unexpected(actual.error());
    if (!lies_within(folder, *actual)) return std::unexpected(FileError{FileFault::Escapes});
    return read_fd(file.get(), limit);
}

} // namespace brimlet
