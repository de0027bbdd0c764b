/*
 * Refuses an encoded field whose side or byte count is too large; values equal to the limits pass.
 */
#include <quarn_ecology/cover/encoded_cover_field.hpp>

namespace quarn_ecology::cover {

std::expected<void, CoverError> EncodedCoverField::check_limits() const {
    if (side > kMaxCoverSide || bytes.size() > kMaxCoverBytes)
        return std::unexpected(CoverError::Limits);
    return {};
}

} // namespace quarn_ecology::cover
