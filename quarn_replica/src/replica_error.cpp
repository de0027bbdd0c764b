/*
 * Turns the replica's three error types into readable text. Each message() visits the error's
 * variant with a function object that has one overload per alternative, so a new alternative needs
 * its text added here. Errors that wrap a lower-level error pass on its message, with the volume
 * put in front where a brick insert failed.
 */
#include "quarn_replica/replica_error.hpp"

#include <fmt/format.h>

#include <quarn_voxel/brick.hpp>

namespace quarn_replica {

namespace {

// Texts for baseline staging. Alternatives with data print their ids, counts or codes; those
// without have a fixed text, so the message alone does not say which brick or volume was
// concerned.
struct StagingText {
    using E = StagingError;
    std::string operator()(const E::Body& e) const { return e.error.message(); }
    // Prints the expected count from kBrickCells, so the text follows the constant if the brick
    // size changes.
    std::string operator()(const E::BrickCells& e) const {
        return fmt::format("baseline brick has {} cells, expected {}", e.cells, quarn_voxel::kBrickCells);
    }
    std::string operator()(const E::DigestUnstaged&) const { return "digest requires staged regional baseline"; }
    // Names both volumes, the open one first: open 3 and next 5 read "volume 3 still open when 5
    // began".
    std::string operator()(const E::VolumeStillOpen& e) const {
        return fmt::format("volume {} still open when {} began", e.open.value, e.next.value);
    }
    std::string operator()(const E::VolumeTwice& e) const {
        return fmt::format("baseline volume {} appears twice", e.volume.value);
    }
    std::string operator()(const E::UnknownCellSize& e) const {
        return fmt::format("baseline volume {} has unknown cell-size code {}", e.volume.value, e.code);
    }
    std::string operator()(const E::InvertedBounds& e) const {
        return fmt::format("baseline volume {} has inverted bounds", e.volume.value);
    }
    std::string operator()(const E::EntityOwnsTwo& e) const {
        return fmt::format("baseline entity {} owns two volumes", e.entity);
    }
    std::string operator()(const E::SecondTerrain&) const { return "baseline has a second terrain volume"; }
    std::string operator()(const E::NotOpenVolume& e) const {
        return fmt::format("brick for volume {}, which is not the open volume", e.volume.value);
    }
    // One text covers several causes, and the error carries nothing that would tell them apart.
    std::string operator()(const E::InvalidDigest&) const { return "invalid, duplicate or non-terrain baseline digest"; }
    std::string operator()(const E::Retained& e) const { return e.error.message(); }
    std::string operator()(const E::OverlapsDigest&) const { return "baseline geometry overlaps a retained digest"; }
    // The volume id is added here because the inner text is only that of the insert error.
    std::string operator()(const E::BrickInsert& e) const {
        return fmt::format("baseline brick insert into {} failed: {}", e.volume.value, e.error.message());
    }
    std::string operator()(const E::NoTerrain&) const { return "baseline has no terrain volume"; }
    std::string operator()(const E::LeftOpen& e) const {
        return fmt::format("baseline volume {} was left open", e.volume.value);
    }
};

// Texts for Replica::complete_catalogue, whose checks each return one of these alternatives. A
// reader can therefore tell from the message how far the merge got before it stopped.
struct CatalogueMergeText {
    using E = CatalogueMergeError;
    std::string operator()(const E::NotPending&) const { return "no catalogue is pending"; }
    std::string operator()(const E::OtherTerrain&) const { return "catalogue names a different terrain volume"; }
    std::string operator()(const E::LeftOpen& e) const {
        return fmt::format("catalogue volume {} was left open", e.volume.value);
    }
    std::string operator()(const E::NoTerrain&) const { return "replica has no terrain volume"; }
    // Passes on the refusal of a single digest; neither the coordinate nor the volume is added.
    std::string operator()(const E::Retained& e) const { return e.error.message(); }
    // Arises only when the caller gave an expected hash, since without one the merge skips the
    // comparison.
    std::string operator()(const E::WorldHash&) const {
        return "the merged catalogue does not reproduce the server's world hash";
    }
};

// Texts for Replica::apply_geometry_patch. Whichever one appears, no brick of that patch was
// installed, because the method returns its errors before it commits.
struct GeometryPatchText {
    using E = GeometryPatchError;
    std::string operator()(const E::Body& e) const { return e.error.message(); }
    std::string operator()(const E::UnknownVolume& e) const {
        return fmt::format("repair patch names volume {} the replica does not hold", e.volume.value);
    }
    // Gives only the count found, unlike the staging text, which also prints the expected one.
    std::string operator()(const E::BrickCells& e) const { return fmt::format("repair brick has {} cells", e.cells); }
    std::string operator()(const E::Digest&) const { return "digest in geometry patch"; }
    std::string operator()(const E::BrickInsert& e) const {
        return fmt::format("repair brick insert into {} failed: {}", e.volume.value, e.error.message());
    }
};

} // namespace

// The visitors hold no state, so a temporary is enough for each call.
std::string StagingError::message() const { return std::visit(StagingText{}, value); }
std::string CatalogueMergeError::message() const { return std::visit(CatalogueMergeText{}, value); }
std::string GeometryPatchError::message() const { return std::visit(GeometryPatchText{}, value); }

} // namespace quarn_replica
