/*
 * Pins the variant position and the exact message of each error that staging or committing an edit
 * can report. Both table tests work alike: a row holds a built error, its expected index and its
 * full text, and one loop compares them. Nested errors are partly spelled out and partly asked for
 * their own message, so a row fixes at least the prefix that the outer error adds. The last two
 * tests cover the conversion from a world error and the debug forms used inside longer texts.
 */
#include <quarn_sim/intent/edit_error.hpp>

#include <quarn_voxel/volume.hpp>

#include <gtest/gtest.h>

namespace quarn_sim {
namespace {

// The index is the position of the alternative inside the variant, so an alternative inserted
// before the end shifts the later ones and fails here even when the texts stay the same.
TEST(EditErrorText, EveryVariantInOrderWithItsText) {
    using E = EditError;
    using quarn_structure::ScanStop;
    struct Case {
        EditError error;
        std::size_t index;
        std::string text;
    };
    // Both scan stops share index 3 because they are one alternative with a different reason; only
    // the tail of the text changes. An evicted-geometry error without bricks still prints its
    // list, as "bricks []".
    const Case cases[] = {
        {{E::NoCoveredCell{}}, 0, "brush covers no cell in the target volume"},
        {{E::Door{"missing hinge"}}, 1, "door cannot turn: missing hinge"},
        {{E::BrickOutsideBounds{{1, -2, 3}}}, 2,
         "edit touches brick BrickCoord { x: 1, y: -2, z: 3 } outside the volume bounds"},
        {{E::StructureInterrupted{ScanStop::Cancelled}}, 3,
         "structural analysis was interrupted: structural search was cancelled"},
        {{E::StructureInterrupted{ScanStop::BudgetExhausted}}, 3,
         "structural analysis was interrupted: structural search reached its work budget; call resume() to "
         "continue"},
        {{E::DryRun{quarn_voxel::EditPlanError::out_of_bounds({0, 4, 0})}}, 4,
         "dry-run edit failed: " + quarn_voxel::EditPlanError::out_of_bounds({0, 4, 0}).message()},
        {{E::NeedsEvictedGeometry{}}, 5,
         "edit needs evicted geometry that is not loaded (bricks []); the caller must reload it and re-stage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.index(), c.index) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(EditErrorText, EveryCommitVariantInOrderWithItsText) {
    using E = CommitError;
    // These inner errors are built outside the table so that a row can use the same value for the
    // error and for its expected text.
    const quarn_voxel::EditPlanError plan_error = quarn_voxel::EditPlanError::revision_exhausted();
    const quarn_physics::OccupancyError occupancy{quarn_physics::OccupancyError::NotResident{{1, 2, 3}}};
    const WorldError world_error{WorldError::OriginUnrepresentable{}};
    const auto validation = quarn_protocol::RecordValidationError{quarn_protocol::RecordValidationError::NotFinite{"pose.x"}};
    const quarn_protocol::AttachmentError attachment{
        quarn_protocol::AttachmentError::Malformed{quarn_protocol::DecodeError::OutputBufferFull}};
    struct Case {
        CommitError error;
        std::size_t index;
        std::string text;
    };
    // The collider row takes its budget from the constant but expects the literal 131072, so
    // changing the constant fails this row. Its three numbers are cells, budget and boxes, while
    // the text prints cells, boxes and then budget. Both id errors sit at index 5, and the
    // exhausted one repeats its phrase because the prefix and the inner text are the same words.
    const Case cases[] = {
        {{E::TargetMissing{quarn_core::VolumeId{7}}}, 0, "commit targets volume VolumeId(7) which does not exist"},
        {{E::ApplyLive{plan_error}}, 1, "applying the plan to live state failed: " + plan_error.message()},
        {{E::Occupancy{occupancy}}, 2, "occupancy extraction failed: cell [1, 2, 3] is not resident"},
        {{E::WorldCollider{world_error}}, 3,
         "world collider planning failed: physics coordinates cannot be represented relative to this region origin"},
        {{E::NoExactCollider{{200000, kExactColliderCellBudget, 5000}}}, 4,
         "no exact active collider for the body: fragmented body occupancy is 200000 cells (5000 greedy boxes), "
         "over the 131072-cell exact native-collider budget and with no coarse fallback for active bodies"},
        {{E::Ids{quarn_core::IdError::Reserved}}, 5, "id space exhausted: id value zero is reserved"},
        {{E::Ids{quarn_core::IdError::Exhausted}}, 5, "id space exhausted: id space exhausted"},
        {{E::InvalidTransaction{validation}}, 6, "emitted transaction DTO is invalid: field pose.x is not finite"},
        {{E::Unencodable{{SplitGeometryError::TooLarge{9000000, 12, 8388608}}}}, 7,
         "commit cannot be encoded for replication: split geometry is too large to replicate: 9000000 compressed "
         "baseline bytes for volume 12, cap is 8388608 (giant split needs the bulk-stream baseline path)"},
        {{E::Unencodable{{SplitGeometryError::InvalidBlob{12, "truncated"}}}}, 7,
         "commit cannot be encoded for replication: split baseline op blob for volume 12 is invalid: truncated"},
        {{E::StateChanged{}}, 8, "prepared commit state changed before publication"},
        {{E::DoorSwingOccupied{}}, 9, "door swing is occupied"},
        {{E::FenceCapture{{CommitFenceError::MissingTarget{quarn_core::VolumeId{9}}}}}, 10,
         "prepared physics fence could not be captured: missing target volume VolumeId(9)"},
        {{E::BulkSplitNeedsTransferId{}}, 11, "bulk split requires a server-reserved transfer ID"},
        {{E::Attachments{attachment}}, 12, "typed transaction attachments: " + attachment.message()},
        {{E::InvalidTickTransferIds{}}, 13, "tick transfer IDs must be unique, nonzero split-namespace IDs"},
        {{E::NeedsEvictedGeometry{quarn_core::VolumeId{3}, {{1, 0, -2}, {2, 0, -2}}}}, 14,
         "commit needs evicted geometry that is not loaded (volume VolumeId(3), bricks [BrickCoord { x: 1, y: 0, "
         "z: -2 }, BrickCoord { x: 2, y: 0, z: -2 }]); the caller must reload it and re-stage"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.index(), c.index) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
    }
}

TEST(EditErrorText, WorldErrorConvertsIntoWorldColliderUnchanged) {
    const WorldError world_error{WorldError::UnknownVolume{quarn_core::VolumeId{9}}};
    // Copy initialisation compiles only while the converting constructor stays implicit, which
    // lets a function returning a commit error pass a world error on directly.
    const CommitError error = world_error;
    ASSERT_TRUE(error.is<CommitError::WorldCollider>());
    EXPECT_EQ(std::get<CommitError::WorldCollider>(error.value).error, world_error);
    EXPECT_EQ(error.message(), "world collider planning failed: " + world_error.message());
}

TEST(EditErrorText, DebugFormsOfInvariantTexts) {
    using quarn_voxel::CellSample;
    using quarn_voxel::VolumeError;
    // The expected type is spelled out so that the value and the error both go through the
    // overload that wraps them as Ok(...) or Err(...).
    const std::expected<CellSample, VolumeError> solid = CellSample::solid(3);
    const std::expected<CellSample, VolumeError> outside = std::unexpected(VolumeError::out_of_bounds({1, 2, 3}));
    EXPECT_EQ(quarn_voxel::debug(solid), "Ok(Solid { material: 3 })");
    EXPECT_EQ(quarn_voxel::debug(outside), "Err(OutOfBounds { coord: BrickCoord { x: 1, y: 2, z: 3 } })");
    EXPECT_EQ(debug(quarn_core::JournalSeq{5}), "JournalSeq(5)");
    EXPECT_EQ(ZeroQuaternion{}.debug(), "ZeroQuaternion");
}

} // namespace
} // namespace quarn_sim
