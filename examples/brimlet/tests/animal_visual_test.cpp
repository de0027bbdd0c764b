/*
 * Builds small voxel assets in memory and checks how they become posed, drawable cells. Assets go
 * through AnimalVisual::from_asset, which either refuses them with a fixed text or orders the
 * parts and expands the runs. A built visual then feeds compose_pose and posed_cells, which turn
 * one sampled pose into metre-space transforms and cell centres, or sample_clip_frames, which
 * bakes clips tick by tick and widens a caller's radius. The tests share only the fixture builders
 * and the name map, and each builds its own asset, so they can run in any order.
 */
#include <brimlet/animal_visual.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_asset/asset.hpp>

namespace {

namespace av = brimlet::animal_visual;
using quarn_asset::Asset;
using quarn_asset::Part;

// Maps material keys to the ids stored in expanded cells. Id 0 is refused when a run uses it, so
// "air" is here to reach that refusal, while "glass" is left out so that it counts as unmapped.
const av::MaterialNameMap kAnimalVisualNames{{"air", 0}, {"stone", 1}, {"wood", 3}};

// One root part of 6.25 cm cells and one untinted stone cell at the origin.
Asset animal_visual_asset() {
    Asset a;
    a.name = "test";
    a.cell_size_code = 1;
    a.material_keys = {"stone"};
    a.parts = {Part::default_root()};
    // The fields are part id, start cell, length along x, material slot and tint slot. Slots count
    // from one: material slot 1 is material_keys[0], and tint slot 0 means no tint.
    a.runs = {quarn_asset::VoxelRun{1, {0, 0, 0}, 1, 1, 0}};
    return a;
}

// Starts from the default root so that the rest transform passes validation and a case can fail
// only on its ids. A parent of 0 makes the part a root.
Part animal_visual_part(std::uint32_t id, std::uint32_t parent) {
    Part p = Part::default_root();
    p.id = id;
    p.parent_id = parent;
    p.name = "p" + std::to_string(id);
    return p;
}

// Makes a looping clip with one track whose keys all hold zero translation, so only the duration,
// key ticks and part id matter to the checks.
quarn_asset::Clip animal_visual_clip(std::uint32_t duration, std::vector<std::uint32_t> ticks, std::uint32_t part = 1) {
    quarn_asset::Clip clip{"walk", duration, quarn_asset::LoopMode::Loop, {}, {}};
    quarn_asset::Track track{part, {}};
    // Ticks go in exactly as given, without sorting or range checks, because some cases need
    // repeated or late keys to reach from_asset.
    for (const auto t : ticks)
        track.keys.push_back(quarn_asset::Keyframe{t, quarn_asset::Interpolation::Linear,
                                                   std::array<std::int32_t, 3>{0, 0, 0}, {}, {}, {}});
    clip.tracks.push_back(track);
    return clip;
}

// One row of the table: change edits a fresh valid asset, and error is the whole expected message,
// compared for equality.
struct AnimalVisualCase {
    const char* name;
    std::function<void(Asset&)> change;
    // Passed to from_asset as the cell limit, which is capped at 250000: a budget of 1000000 still
    // refuses a run of 250001 cells and names the lower figure.
    std::uint64_t budget;
    const char* error; ///< empty: the visual builds
};

TEST(AnimalVisual, ChecksTestMadeAssetsInOrder) {
    // Many rows come in pairs on either side of a limit. For a 20-tick clip, keys at 0, 10, 20
    // pass because a key may sit on the duration itself, while 0, 10, 10 fails because ticks must
    // strictly rise.
    const AnimalVisualCase cases[] = {
        {"one root part builds", [](Asset&) {}, 250000, ""},
        {"no parts", [](Asset& a) { a.parts.clear(); }, 250000, "part count is empty or exceeds 1024"},
        {"1025 parts",
         [](Asset& a) {
             // Ids 2 to 1025 add 1024 parts to the root, one more than allowed. All hang from part
             // 1 with unique ids, so the count is the only thing wrong.
             for (std::uint32_t id = 2; id <= 1025; ++id)
                 a.parts.push_back(animal_visual_part(id, 1));
         },
         250000, "part count is empty or exceeds 1024"},
        {"cell-size code 2", [](Asset& a) { a.cell_size_code = 2; }, 250000, "unsupported cell-size code"},
        {"part id 0", [](Asset& a) { a.parts.push_back(animal_visual_part(0, 1)); }, 250000,
         "part IDs must be nonzero and unique"},
        {"part id twice", [](Asset& a) { a.parts.push_back(animal_visual_part(1, 1)); }, 250000,
         "part IDs must be nonzero and unique"},
        {"rest scale 2", [](Asset& a) { a.parts[0].rest.scale[1] = 2.0f; }, 250000,
         "rest transform must have finite translation, a unit rotation, and unit scale"},
        {"rest translation not finite", [](Asset& a) { a.parts[0].rest.translation[2] = NAN; }, 250000,
         "rest transform must have finite translation, a unit rotation, and unit scale"},
        {"rest rotation squared length 1.0002",
         [](Asset& a) { a.parts[0].rest.rotation = {0.0f, 0.0f, 0.0f, std::sqrt(1.0002f)}; }, 250000,
         "rest transform must have finite translation, a unit rotation, and unit scale"},
        {"a second root", [](Asset& a) { a.parts.push_back(animal_visual_part(2, 0)); }, 250000,
         "hierarchy must have the single part-1 root"},
        {"no part 1", [](Asset& a) { a.parts = {animal_visual_part(2, 0)}; }, 250000,
         "hierarchy must have the single part-1 root"},
        {"part 1 with a parent", [](Asset& a) { a.parts = {animal_visual_part(1, 2), animal_visual_part(2, 0)}; },
         250000, "hierarchy must have the single part-1 root"},
        {"a missing parent 9", [](Asset& a) { a.parts.push_back(animal_visual_part(5, 9)); }, 250000,
         "part hierarchy has a missing parent or cycle"},
        {"a cycle of 2 and 3",
         [](Asset& a) { a.parts.insert(a.parts.end(), {animal_visual_part(2, 3), animal_visual_part(3, 2)}); },
         250000, "part hierarchy has a missing parent or cycle"},
        {"track of an unknown part", [](Asset& a) { a.clips = {animal_visual_clip(20, {0}, 4)}; }, 250000,
         "animation track references an unknown part"},
        {"key ticks 0, 10, 10", [](Asset& a) { a.clips = {animal_visual_clip(20, {0, 10, 10})}; }, 250000,
         "animation keys are unordered or outside clip duration"},
        {"key ticks 0, 10, 20 in 20 ticks", [](Asset& a) { a.clips = {animal_visual_clip(20, {0, 10, 20})}; },
         250000, ""},
        {"a first key at 21 in 20 ticks", [](Asset& a) { a.clips = {animal_visual_clip(20, {21})}; }, 250000,
         "animation keys are unordered or outside clip duration"},
        {"a run at x = 2147483647 of length 1", [](Asset& a) { a.runs[0].start[0] = 2147483647; }, 250000, ""},
        {"a run at x = 2147483647 of length 2",
         [](Asset& a) {
             // The limit applies to the last cell, start + length - 1. Length 1 ends on 2147483647
             // and still fits, while length 2 would end on 2147483648, one past the i32 range.
             a.runs[0].start[0] = 2147483647;
             a.runs[0].length_x = 2;
         },
         250000, "voxel run endpoint exceeds i32"},
        {"a run at a negative x", [](Asset& a) { a.runs[0].start[0] = -2147483647 - 1; }, 250000, ""},
        {"a run of length 0", [](Asset& a) { a.runs[0].length_x = 0; }, 250000,
         "voxel run has zero length or references an unknown part"},
        {"a run of an unknown part", [](Asset& a) { a.runs[0].part_id = 7; }, 250000,
         "voxel run has zero length or references an unknown part"},
        {"material slot 0", [](Asset& a) { a.runs[0].material_slot = 0; }, 250000,
         "voxel run references an unknown material or tint slot"},
        {"material slot past the keys", [](Asset& a) { a.runs[0].material_slot = 2; }, 250000,
         "voxel run references an unknown material or tint slot"},
        {"tint slot past the tints", [](Asset& a) { a.runs[0].tint_slot = 1; }, 250000,
         "voxel run references an unknown material or tint slot"},
        {"a key outside the name map", [](Asset& a) { a.material_keys = {"glass"}; }, 250000,
         "unmapped material key glass"},
        {"a key mapped to air", [](Asset& a) { a.material_keys = {"air"}; }, 250000, "voxel run maps to air"},
        {"four cells in a budget of 3", [](Asset& a) { a.runs[0].length_x = 4; }, 3,
         "expanded asset has more than the 3-cell preview budget"},
        {"four cells in a budget of 4", [](Asset& a) { a.runs[0].length_x = 4; }, 4, ""},
        {"a larger budget is held at 250000", [](Asset& a) { a.runs[0].length_x = 250001; }, 1'000'000,
         "expanded asset has more than the 250000-cell preview budget"},
        // Every tick of every clip is sampled ahead for every part.
        {"262144 ticks of one part", [](Asset& a) { a.clips = {animal_visual_clip(262'144, {0})}; }, 250000, ""},
        {"262145 ticks of one part", [](Asset& a) { a.clips = {animal_visual_clip(262'145, {0})}; }, 250000,
         "animation clips exceed the 262144-pose sampling budget"},
        {"2^32 - 1 ticks", [](Asset& a) { a.clips = {animal_visual_clip(4'294'967'295u, {0})}; }, 250000,
         "animation clips exceed the 262144-pose sampling budget"},
        {"two clips over two parts at the budget",
         [](Asset& a) {
             // The sampling budget counts ticks times parts over all clips: (65536 + 65536) * 2 =
             // 262144, exactly the limit.
             a.parts.push_back(animal_visual_part(2, 1));
             a.clips = {animal_visual_clip(65'536, {0}), animal_visual_clip(65'536, {0})};
         },
         250000, ""},
        {"two clips over two parts one tick past it",
         [](Asset& a) {
             a.parts.push_back(animal_visual_part(2, 1));
             // One more tick costs a pose for each of the two parts: 131073 * 2 = 262146, which is
             // over 262144.
             a.clips = {animal_visual_clip(65'536, {0}), animal_visual_clip(65'537, {0})};
         },
         250000, "animation clips exceed the 262144-pose sampling budget"},
        {"a clip of 0 ticks counts one frame",
         [](Asset& a) {
             // A clip of 0 ticks still takes one frame, so 262143 + 1 just fits.
             a.clips = {animal_visual_clip(262'143, {0}), animal_visual_clip(0, {0})};
         },
         250000, ""},
        {"two clips of 0 ticks past a full one",
         [](Asset& a) {
             // The second empty clip brings the total to 262143 + 1 + 1 = 262145 and tips it over.
             a.clips = {animal_visual_clip(262'143, {0}), animal_visual_clip(0, {0}), animal_visual_clip(0, {0})};
         },
         250000, "animation clips exceed the 262144-pose sampling budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each row so that one row's edit cannot leak into the next.
        Asset a = animal_visual_asset();
        c.change(a);
        const auto visual = av::AnimalVisual::from_asset(a, kAnimalVisualNames, c.budget);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(visual.has_value()) << visual.error().message();
        } else {
            ASSERT_FALSE(visual.has_value());
            // The refusal must be one of the visual's own checks and not a wrapped asset error,
            // which matching text alone would not show.
            EXPECT_FALSE(visual.error().is<quarn_asset::AssetError>());
            EXPECT_EQ(visual.error().message(), c.error);
        }
    }
}

TEST(AnimalVisual, OrdersPartsParentsFirstLowestIdFirstAndExpandsRunsInOrder) {
    Asset a = animal_visual_asset();
    a.cell_size_code = 0;
    // Pivots are stored in 1/256 of a cell, so 128, -256 and 512 become 0.5, -1 and 2 cells.
    a.pivot_subcells = {128, -256, 512};
    // Part 3 is listed ahead of its parent 2, and the result must still put 2 before 3.
    a.parts = {Part::default_root(), animal_visual_part(3, 2), animal_visual_part(2, 1)};
    // The slot order differs from the name map on purpose: slot 1 is wood with id 3 and slot 2 is
    // stone with id 1, so mixing up slot and id would show.
    a.material_keys = {"wood", "stone"};
    a.tints_srgb = {{1, 2, 3}};
    // The two runs of part 3 are split by one of part 1. Cells are grouped by part but keep run
    // order inside it, and the lengths 3 + 1 + 1 give the total of 5.
    a.runs = {quarn_asset::VoxelRun{3, {-2, 4, 5}, 3, 2, 1}, quarn_asset::VoxelRun{1, {0, 0, 0}, 1, 1, 0},
              quarn_asset::VoxelRun{3, {9, 9, 9}, 1, 1, 0}};
    const auto visual = av::AnimalVisual::from_asset(a, kAnimalVisualNames, 250000);
    ASSERT_TRUE(visual.has_value()) << visual.error().message();
    ASSERT_EQ(visual->parts().size(), 3u);
    EXPECT_EQ(visual->parts()[0].part.id, 1u);
    EXPECT_EQ(visual->parts()[1].part.id, 2u);
    EXPECT_EQ(visual->parts()[2].part.id, 3u);
    EXPECT_EQ(visual->cell_count(), 5u);
    EXPECT_FLOAT_EQ(visual->cell_edge_m(), 0.25f);
    EXPECT_EQ(visual->pivot_cells(), (std::array<float, 3>{0.5f, -1.0f, 2.0f}));
    // A part without runs keeps its entry, with an empty cell list, so its children still have a
    // parent to compose with.
    EXPECT_TRUE(visual->parts()[1].cells.empty());
    // The run of 3 from x = -2 becomes cells at -2, -1 and 0. Each entry holds a tinted flag, the
    // tint colour, x, y, z, the mapped material id, the material slot and the tint slot; the
    // untinted cell has zero flag and colour.
    const std::vector<av::ExpandedCell> part3{
        {1, {1, 2, 3}, -2, 4, 5, 1, 2, 1}, {1, {1, 2, 3}, -1, 4, 5, 1, 2, 1}, {1, {1, 2, 3}, 0, 4, 5, 1, 2, 1},
        {0, {0, 0, 0}, 9, 9, 9, 3, 1, 0}};
    EXPECT_EQ(visual->parts()[2].cells, part3);
}

// Root turned 90 degrees about +y, child 2 at (4, 0, 0) cells turned 90 degrees about +z; 0.25 m
// cells, pivot one cell along x.
struct AnimalVisualTurned {
    av::AnimalVisual visual;
    av::SampledPose pose;
};

AnimalVisualTurned animal_visual_turned() {
    Asset a = animal_visual_asset();
    a.cell_size_code = 0;
    // 256 subcells are one cell, which is 0.25 m at this cell size.
    a.pivot_subcells = {256, 0, 0};
    a.parts = {Part::default_root(), animal_visual_part(2, 1)};
    a.runs = {quarn_asset::VoxelRun{1, {1, 0, 0}, 1, 1, 0}, quarn_asset::VoxelRun{2, {0, 0, 0}, 1, 1, 0}};
    auto visual = av::AnimalVisual::from_asset(a, kAnimalVisualNames, 250000);
    EXPECT_TRUE(visual.has_value());
    // Sine and cosine of 45 degrees, half of the 90-degree turn, as a unit quaternion in x, y, z,
    // w order needs.
    const float h = std::sqrt(0.5f);
    av::SampledPose pose;
    // The pose is keyed by part id, not by list position, and its translations are in cells;
    // compose_pose converts them to metres.
    pose[1] = quarn_asset::PartPose{{{0.0f, 0.0f, 0.0f}, {0.0f, h, 0.0f, h}, {1.0f, 1.0f, 1.0f}}, true};
    pose[2] = quarn_asset::PartPose{{{4.0f, 0.0f, 0.0f}, {0.0f, 0.0f, h, h}, {1.0f, 1.0f, 1.0f}}, true};
    return {std::move(*visual), pose};
}

TEST(AnimalVisual, PlacesTwoTurnedPartsAsComputedByHand) {
    auto [visual, pose] = animal_visual_turned();
    const auto composed = visual.compose_pose(pose);
    ASSERT_TRUE(composed.has_value()) << av::message(composed.error());
    // The child's offset (4, 0, 0) turned by the root: (0, 0, -4) cells, less the pivot, in metres.
    EXPECT_NEAR((*composed)[0].translation[0], -0.25f, 1e-6f);
    // The pivot comes off after the turns, along the asset's own axes: (0, 0, -4) - (1, 0, 0) =
    // (-1, 0, -4) cells, or (-0.25, 0, -1) m. A pivot turned with the root would move z instead of
    // x.
    EXPECT_NEAR((*composed)[1].translation[0], -0.25f, 1e-6f);
    EXPECT_NEAR((*composed)[1].translation[2], -1.0f, 1e-6f);
    // The order of the factors matters: with the child on the left, x would come out as -0.5.
    const float r = 0.5f; // the root's rotation times the child's, parent on the left
    const std::array<float, 4> child{r, r, r, r};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR((*composed)[1].rotation[i], child[i], 1e-6f);

    const auto cells = visual.posed_cells(pose);
    ASSERT_TRUE(cells.has_value()) << av::message(cells.error());
    ASSERT_EQ(cells->size(), 2u);
    // Root cell (1, 0, 0): centre (0.375, 0.125, 0.125) turned about y is (0.125, 0.125, -0.375).
    const std::array<float, 3> root{-0.125f, 0.125f, -0.375f};
    // Child cell: (0.125, 0.125, 0.125) about z gives (-0.125, 0.125, 0.125), about y (0.125, 0.125, 0.125).
    const std::array<float, 3> leaf{-0.125f, 0.125f, -0.875f};
    // The composed translation is added last: the root cell gives 0.125 - 0.25 = -0.125 in x, and
    // the child cell gives the same x and 0.125 - 1.0 = -0.875 in z.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR((*cells)[0].centre[i], root[i], 1e-6f);
        EXPECT_NEAR((*cells)[1].centre[i], leaf[i], 1e-6f);
    }
    EXPECT_EQ((*cells)[1].part_id, 2u);
    // The size is the full edge length of the cell, not half of it.
    EXPECT_EQ((*cells)[1].size, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));

    // Only entry 1 changes; part 2 keeps its own visible flag set, yet its cell goes too. Hiding
    // everything is a success with an empty list, not an error.
    pose[1].visible = false; // a hidden parent hides its child
    const auto hidden = visual.posed_cells(pose);
    ASSERT_TRUE(hidden.has_value());
    EXPECT_TRUE(hidden->empty());
}

TEST(AnimalVisual, ComposeChecksTheSampledPose) {
    struct Case {
        const char* name;
        std::function<void(av::SampledPose&)> change;
        const char* error;
    };
    // The two rotation rows bracket the tolerance on squared length: 1.00005 is accepted and
    // 1.0002 is not. The square roots are there because the check works on the square.
    const Case cases[] = {
        {"squared rotation length 1.00005 passes",
         [](av::SampledPose& p) { p[2].transform.rotation = {0.0f, 0.0f, 0.0f, std::sqrt(1.00005f)}; }, ""},
        {"squared rotation length 1.0002 fails",
         [](av::SampledPose& p) { p[2].transform.rotation = {0.0f, 0.0f, 0.0f, std::sqrt(1.0002f)}; },
         "sampled pose must have finite translation, a unit rotation, and unit scale"},
        {"scale not 1", [](av::SampledPose& p) { p[1].transform.scale[0] = 0.5f; },
         "sampled pose must have finite translation, a unit rotation, and unit scale"},
        {"translation infinite", [](av::SampledPose& p) { p[2].transform.translation[1] = INFINITY; },
         "sampled pose must have finite translation, a unit rotation, and unit scale"},
        {"an entry too few", [](av::SampledPose& p) { p.erase(2); },
         "pose map must contain exactly one entry per part"},
        {"an entry too many", [](av::SampledPose& p) { p[7] = p[1]; },
         "pose map must contain exactly one entry per part"},
        {"an entry of another part", [](av::SampledPose& p) {
             // Copying entry 2 to 7 before erasing it keeps the map at two entries, so the count
             // check passes and the lookup of part 2 has to refuse.
             p[7] = p[2];
             p.erase(2);
         },
         "pose is missing a part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh visual and pose for each row, since change edits the pose in place.
        auto [visual, pose] = animal_visual_turned();
        c.change(pose);
        const auto composed = visual.compose_pose(pose);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(composed.has_value()) << av::message(composed.error());
        } else {
            ASSERT_FALSE(composed.has_value());
            EXPECT_EQ(av::message(composed.error()), c.error);
        }
    }
}

// The refusals no fixture here reaches keep the texts a caller prints.
TEST(AnimalVisual, UnreachedRefusalsKeepTheirTexts) {
    EXPECT_EQ(av::message(av::PoseError::MissingParent), "pose hierarchy parent is missing");
    EXPECT_EQ(av::message(av::PoseError::UnsoundComposed), "composed transform is non-finite or non-unit");
    EXPECT_EQ(av::message(av::PoseError::NonFiniteCell), "transformed cell center is non-finite");
    EXPECT_EQ(av::message(av::VisualCheck::UnknownParent), "part hierarchy references an unknown parent");
    // A tint error nested in the visual's error prints the same text as the slot check in
    // from_asset.
    EXPECT_EQ(av::AnimalVisualError{av::AnimalVisualError::PlayerTints{av::TintError::UnknownSlot}}.message(),
              "voxel run references an unknown material or tint slot");
}

TEST(AnimalVisual, SamplesEveryTickAndRaisesTheRadiusOverValidFrames) {
    Asset a = animal_visual_asset();
    a.cell_size_code = 0;
    // Ticks 0 to 3 are sampled, so the key at tick 4 shapes the slope but gets no frame. Its 1024
    // subcells are 4 cells, or 1 m.
    quarn_asset::Clip slide{"slide", 4, quarn_asset::LoopMode::Loop, {}, {}};
    // Part 1 from x = 0 to 4 cells over the clip: 0.25 m per tick.
    slide.tracks.push_back(quarn_asset::Track{
        1,
        {quarn_asset::Keyframe{0, quarn_asset::Interpolation::Linear, std::array<std::int32_t, 3>{0, 0, 0}, {}, {}, {}},
         quarn_asset::Keyframe{4, quarn_asset::Interpolation::Linear, std::array<std::int32_t, 3>{1024, 0, 0}, {}, {},
                               {}}}});
    // A clip without ticks or tracks must still yield one valid frame, and its reported duration
    // becomes 1.
    a.clips = {quarn_asset::Clip{"still", 0, quarn_asset::LoopMode::Once, {}, {}}, slide};
    const auto visual = av::AnimalVisual::from_asset(a, kAnimalVisualNames, 250000);
    ASSERT_TRUE(visual.has_value());
    // One bounding radius per part, in metres.
    const float radii[] = {0.5f};
    float radius = 0.2f;
    // The last argument is read and written: it is raised to the farthest part distance plus that
    // part's radius plus the 0.1 margin.
    const auto clips = av::sample_clip_frames(*visual, radii, 0.1f, radius);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].name, "still");
    EXPECT_EQ(clips[0].duration, 1u);
    EXPECT_EQ(clips[0].frames.size(), 1u);
    EXPECT_EQ(clips[0].valid, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(clips[1].duration, 4u);
    ASSERT_EQ(clips[1].frames.size(), 4u);
    EXPECT_EQ(clips[1].valid, (std::vector<std::uint8_t>{1, 1, 1, 1}));
    EXPECT_NEAR(clips[1].frames[3].translation[0], 0.75f, 1e-6f);
    // Tick 3 is the farthest sampled: 0.75 + 0.5 + 0.1.
    EXPECT_NEAR(radius, 1.35f, 1e-6f);

    // A radius that is already larger stays as it is, because sampling only raises it.
    float large = 9.0f;
    av::sample_clip_frames(*visual, radii, 0.1f, large);
    EXPECT_EQ(large, 9.0f);
    float no_radii = 0.0f;
    // Without part radii there is nothing to measure, so not even the margin is added.
    av::sample_clip_frames(*visual, {}, 0.1f, no_radii);
    EXPECT_EQ(no_radii, 0.0f);
}

TEST(AnimalVisual, AFrameThatCannotBeSampledIsIdentityHiddenAndInvalid) {
    // Parts listed 1, 3, 2 build here but are not in the reader's canonical order, so the clip
    // sampler refuses every frame.
    Asset a = animal_visual_asset();
    a.parts = {Part::default_root(), animal_visual_part(3, 2), animal_visual_part(2, 1)};
    a.clips = {quarn_asset::Clip{"idle", 3, quarn_asset::LoopMode::Loop, {}, {}}};
    const auto visual = av::AnimalVisual::from_asset(a, kAnimalVisualNames, 250000);
    ASSERT_TRUE(visual.has_value());
    const float radii[] = {1.0f, 1.0f, 1.0f};
    float radius = 0.0f;
    const auto clips = av::sample_clip_frames(*visual, radii, 0.1f, radius);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].valid, (std::vector<std::uint8_t>{0, 0, 0}));
    // Refused frames are still stored, 3 ticks times 3 parts, so the frame count does not depend
    // on validity.
    ASSERT_EQ(clips[0].frames.size(), 9u);
    // This PartPose puts rotation before translation, unlike the quarn_asset one used for sampled
    // poses. The final 0 marks the part hidden.
    for (const auto& frame : clips[0].frames)
        EXPECT_EQ(frame, (av::PartPose{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, 0}));
    // Invalid frames must not widen the radius: counting them would have given at least 1.0 + 0.1
    // here.
    EXPECT_EQ(radius, 0.0f);
}

} // namespace
