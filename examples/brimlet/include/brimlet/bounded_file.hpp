#pragma once
// Whole-file reads with a byte limit, and opening a file beneath a folder so that neither ".."
// nor a link can lead outside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet {

enum class FileFault : std::uint8_t {
    Io,       ///< open or read failed; `detail` holds the system's text
    TooLarge, ///< more than the limit
    Escapes,  ///< the path resolves outside the folder
};

struct FileError {
    FileFault fault;
    std::string detail{};
};

/// Reads the whole regular file at `path`, never more than `limit` + 1 bytes. The open never
/// blocks; anything but a regular file (a FIFO, a device, a folder) is an Io error "not a regular
/// file".
std::expected<std::vector<std::uint8_t>, FileError> read_file_bounded(const std::filesystem::path& path,
                                                                     std::uint64_t limit);

/// Opens `relative` beneath the canonical folder `folder` and reads it as above. The open itself
/// refuses to resolve outside the folder (openat2 with RESOLVE_BENEATH); where the kernel lacks
/// it, the opened descriptor's real path is checked instead.
std::expected<std::vector<std::uint8_t>, FileError> read_file_beneath(const std::filesystem::path& folder,
                                                                     std::string_view relative, std::uint64_t limit);

/// The same confinement for kernels without openat2: open, then check the descriptor's real path.
std::expected<std::vector<std::uint8_t>, FileError> read_file_beneath_by_real_path(const std::filesystem::path& folder,
                                                                                  std::string_view relative,
                                                                                  std::uint64_t limit);

} // namespace brimlet
