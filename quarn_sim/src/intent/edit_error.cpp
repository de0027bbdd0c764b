/*
 * Turns the edit, commit and split-geometry errors into text for people to read. Each error type
 * holds a variant in value, and its message() visits that variant with a function object that has
 * one overload per alternative. Where an error wraps another, the inner message is placed after a
 * short prefix, so the cause survives through the layers. Nothing here changes state or decides
 * how an error is handled.
 */
#include <quarn_sim/intent/edit_error.hpp>

#include <fmt/format.h>

namespace quarn_sim {
namespace {

// "[BrickCoord { x: 1, y: 0, z: -2 }, ...]".
std::string brick_list(const std::vector<quarn_voxel::BrickCoord>& bricks) {
    // An empty list gives "[]"; the separator goes before every element except the first.
    std::string out = "[";
    for (std::size_t i = 0; i < bricks.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += quarn_voxel::to_string(bricks[i]);
    }
    out += "]";
    return out;
}

// std::visit needs a call for every alternative, so adding one to EditError without a matching
// overload here stops the build.
struct EditErrorText {
    std::string operator()(const EditError::NoCoveredCell&) const { return "brush covers no cell in the target volume"; }
    // The reason is inserted as given: a door without a hinge reads "door cannot turn: missing
    // hinge".
    std::string operator()(const EditError::Door& e) const { return fmt::format("door cannot turn: {}", e.reason); }
    std::string operator()(const EditError::BrickOutsideBounds& e) const {
        return fmt::format("edit touches brick {} outside the volume bounds", quarn_voxel::to_string(e.coord));
    }
    std::string operator()(const EditError::StructureInterrupted& e) const {
        return fmt::format("structural analysis was interrupted: {}", quarn_structure::to_string(e.stop));
    }
    std::string operator()(const EditError::DryRun& e) const {
        return fmt::format("dry-run edit failed: {}", e.error.message());
    }
    // The text tells the caller what to do next, since the same edit can be staged again once the
    // listed bricks are loaded.
    std::string operator()(const EditError::NeedsEvictedGeometry& e) const {
        return fmt::format(
            "edit needs evicted geometry that is not loaded (bricks {}); the caller must reload it and re-stage",
            brick_list(e.bricks));
    }
};

struct CommitErrorText {
    using E = CommitError;
    std::string operator()(const E::TargetMissing& e) const {
        return fmt::format("commit targets volume {} which does not exist", quarn_core::to_string(e.volume));
    }
    std::string operator()(const E::ApplyLive& e) const {
        return fmt::format("applying the plan to live state failed: {}", e.error.message());
    }
    // Occupancy and Ids are handed on to WorldError, so their wording is kept in one place and
    // reads the same from either type.
    std::string operator()(const E::Occupancy& e) const { return WorldError{e}.message(); }
    std::string operator()(const E::WorldCollider& e) const {
        return fmt::format("world collider planning failed: {}", e.error.message());
    }
    std::string operator()(const E::NoExactCollider& e) const {
        return fmt::format("no exact active collider for the body: {}", e.report.message());
    }
    std::string operator()(const E::Ids& e) const { return WorldError{e}.message(); }
    std::string operator()(const E::InvalidTransaction& e) const {
        return fmt::format("emitted transaction DTO is invalid: {}", e.error.message());
    }
    std::string operator()(const E::Unencodable& e) const {
        return fmt::format("commit cannot be encoded for replication: {}", e.error.message());
    }
    std::string operator()(const E::StateChanged&) const { return "prepared commit state changed before publication"; }
    std::string operator()(const E::DoorSwingOccupied&) const { return "door swing is occupied"; }
    std::string operator()(const E::FenceCapture& e) const {
        return fmt::format("prepared physics fence could not be captured: {}", e.error.message());
    }
    std::string operator()(const E::BulkSplitNeedsTransferId&) const {
        return "bulk split requires a server-reserved transfer ID";
    }
    // The protocol library supplies the whole sentence, so no prefix is added here.
    std::string operator()(const E::Attachments& e) const { return quarn_protocol::attachment_commit_message(e.error); }
    std::string operator()(const E::InvalidTickTransferIds&) const {
        return "tick transfer IDs must be unique, nonzero split-namespace IDs";
    }
    // Unlike the edit error of the same name, this one also names the volume.
    std::string operator()(const E::NeedsEvictedGeometry& e) const {
        return fmt::format("commit needs evicted geometry that is not loaded (volume {}, bricks {}); the caller "
                           "must reload it and re-stage",
                           quarn_core::to_string(e.volume), brick_list(e.bricks));
    }
    // The arguments follow the sentence: 60 bodies, cap 64 and 5 loose pieces read as "holds 60 of
    // at most 64 and the edit would cut 5 more free".
    std::string operator()(const E::TooManyBodies& e) const {
        return fmt::format("too many loose pieces: the world holds {} of at most {} and the edit would cut {} more free",
                           e.bodies, e.cap, e.loose);
    }
};

struct SplitGeometryErrorText {
    // The order is bytes, volume, cap. The placeholders are positional, so swapping two numbers
    // would still compile and print a wrong message.
    std::string operator()(const SplitGeometryError::TooLarge& e) const {
        return fmt::format("split geometry is too large to replicate: {} compressed baseline bytes for volume {}, "
                           "cap is {} (giant split needs the bulk-stream baseline path)",
                           e.bytes, e.volume, e.cap);
    }
    std::string operator()(const SplitGeometryError::InvalidBlob& e) const {
        return fmt::format("split baseline op blob for volume {} is invalid: {}", e.volume, e.reason);
    }
};

} // namespace

std::string EditError::message() const { return std::visit(EditErrorText{}, value); }
std::string CommitError::message() const { return std::visit(CommitErrorText{}, value); }
std::string SplitGeometryError::message() const { return std::visit(SplitGeometryErrorText{}, value); }

// A sequence with value 7 prints as "JournalSeq(7)".
std::string debug(quarn_core::JournalSeq seq) { return fmt::format("JournalSeq({})", seq.value); }

} // namespace quarn_sim
