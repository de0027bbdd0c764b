/*
 * Gives ids and id errors the text form that messages show.
 */
#include <quarn_core/ids.hpp>

namespace quarn_core {

std::string to_string(IdError error) {
    switch (error) {
    case IdError::Reserved: return "id value zero is reserved";
    case IdError::Exhausted: return "id space exhausted";
    }
    return {};
}

std::string to_string(EntityId id) { return fmt::format("EntityId({})", id.value()); }
std::string to_string(VolumeId id) { return fmt::format("VolumeId({})", id.value); }
std::string to_string(RequestId id) { return fmt::format("RequestId({})", id.value); }

// Prints the high 64 bits first and pads each half to 16 digits, so every id has 32 characters; 1
// gives 31 zeros and a 1.
std::string world_id_hex(u128 world_id) {
    return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(world_id >> 64),
                       static_cast<std::uint64_t>(world_id));
}

} // namespace quarn_core
