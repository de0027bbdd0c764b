/*
 * Turns world failures into readable text. A WorldError holds one alternative of a variant, and
 * visiting it with WorldErrorText picks the overload for that alternative, which words the failure
 * itself or puts a prefix before the text of the error it wraps. A new alternative needs an
 * overload there, or the visit does not compile.
 */
#include <quarn_sim/world/world_error.hpp>

namespace quarn_sim {

namespace {

// Peels off the lowest digit and inserts it at the front, so 305 grows as "5", "05", "305". Zero
// is answered first because the loop would leave it as an empty string.
std::string decimal(quarn_core::u128 value) {
    if (value == 0)
        return "0";
    std::string digits;
    while (value != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

struct WorldErrorText {
    std::string operator()(const WorldError::UnknownBody& e) const {
        return fmt::format("body {} does not exist", e.id);
    }
    std::string operator()(const WorldError::UnknownVolume& e) const {
        return fmt::format("volume {} does not exist in this world", e.id);
    }
    std::string operator()(const WorldError::TerrainWithoutSolid&) const {
        return "terrain fixture has no solid cell to build a collider from";
    }
    std::string operator()(const WorldError::SpawnWithoutSolid&) const { return "spawned body has no solid cell"; }
    std::string operator()(const WorldError::OriginUnrepresentable&) const {
        return "physics coordinates cannot be represented relative to this region origin";
    }
    std::string operator()(const WorldError::Ids& e) const {
        return "id space exhausted: " + quarn_core::to_string(e.error);
    }
    std::string operator()(const WorldError::Occupancy& e) const {
        return "occupancy extraction failed: " + e.error.message();
    }
    std::string operator()(const WorldError::NoActiveCollider& e) const {
        return "no exact active collider for the body: " + e.error.message();
    }
    std::string operator()(const WorldError::BrickRange& e) const {
        return fmt::format("brick coordinate {} cannot be represented as a cell range", e.coord);
    }
    std::string operator()(const WorldError::ReplayEdit& e) const {
        return "edit during replay failed: " + e.error.message();
    }
    std::string operator()(const WorldError::ReplayPrecondition& e) const {
        return "journal replay precondition failed: " + e.text;
    }
    std::string operator()(const WorldError::ReplayHash& e) const {
        return "journal replay result hash mismatch: " + e.text;
    }
    std::string operator()(const WorldError::Water& e) const {
        return "authoritative water initialization failed: " + e.error.message();
    }
    std::string operator()(const WorldError::Vegetation& e) const {
        // The vegetation error is itself a variant, so it needs a second visit: one cause gets its
        // text from a free function, the other from its own message method.
        struct Cause {
            std::string operator()(quarn_ecology::living::VegetationStateError e) const {
                return quarn_ecology::living::message(e);
            }
            std::string operator()(const quarn_worldgen::columns::WorldgenError& e) const { return e.message(); }
        };
        return "vegetation initialization: " + std::visit(Cause{}, e.error);
    }
};

} // namespace

std::string ActiveColliderError::message() const {
    return "fragmented body occupancy is " + decimal(cells) + " cells (" + std::to_string(boxes) +
           " greedy boxes), over the " + decimal(budget) +
           "-cell exact native-collider budget and with no coarse fallback for active bodies";
}

std::string WorldError::message() const { return std::visit(WorldErrorText{}, value); }

// Only the text crosses over. Whatever alternative was held becomes a collider build error, so
// callers that must tell the causes apart have to look at the WorldError before converting.
quarn_voxel::ResidencyError WorldError::to_residency_error() const {
    return quarn_voxel::ResidencyError::collider_build(message());
}

} // namespace quarn_sim
