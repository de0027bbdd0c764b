/*
 * Text forms of brick digests: a hash prints as hex or as a list of its byte values, and the
 * digest text reuses the string forms of its revision and hash.
 */
#include <quarn_voxel/brick_digest.hpp>

#include <quarn_core/hex.hpp>

namespace quarn_voxel {

std::string BrickHash::hex() const { return quarn_core::to_hex(bytes); }

std::string to_string(const BrickHash& hash) { return fmt::format("BrickHash([{}])", fmt::join(hash.bytes, ", ")); }

std::string to_string(const BrickDigest& digest) {
    return fmt::format("BrickDigest {{ revision: {}, content_hash: {}, solid_cells: {}, modified_air: {} }}",
                       to_string(digest.revision), to_string(digest.content_hash), digest.solid_cells,
                       digest.modified_air);
}

} // namespace quarn_voxel
