#pragma once
// A file written whole or not at all: the bytes go to a temporary file beside the target and the
// temporary takes the target's name only once every byte is on disk, so a reader finds either the
// previous file or the complete new one, never a truncated file, and a failed write leaves the
// previous file as it was.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quarn_render {

/// A file the system would not create, write, flush or rename: the errno of the failing call.
struct FileReplacementError {
    int error = 0;
    /// The system's text ("No such file or directory", "No space left on device").
    std::string message() const;
    friend bool operator==(const FileReplacementError&, const FileReplacementError&) = default;
};

class FileReplacement {
public:
    /// Creates the temporary file in `target`'s folder and holds a lock on it until the commit,
    /// first removing the temporaries of the same target that writers killed before their commit
    /// left there (those no writer holds locked). Error: the system's (for example ENOENT for a
    /// missing folder).
    static std::expected<FileReplacement, FileReplacementError> create(const std::filesystem::path& target);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    /// Removes the temporary file unless it was committed.
    ~FileReplacement();

    /// Appends bytes. Error: the system's (ENOSPC, EFBIG).
    std::expected<void, FileReplacementError> write(std::span<const std::uint8_t> bytes);
    std::expected<void, FileReplacementError> write(std::string_view text);
    /// Flushes the bytes to disk, closes the file and renames it over the target. Error: the
    /// system's; the target is then unchanged and the temporary removed.
    std::expected<void, FileReplacementError> commit();

    const std::filesystem::path& temporary() const { return m_temporary; }

private:
    FileReplacement(std::filesystem::path target, std::filesystem::path temporary, std::FILE* file)
        : m_target(std::move(target)), m_temporary(std::move(temporary)), m_file(file) {}

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    std::FILE* m_file = nullptr; ///< null once committed or moved from
};

/// Replaces the file at `path` with `bytes` through a FileReplacement. Error: the system's.
std::expected<void, FileReplacementError> replace_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace quarn_render
