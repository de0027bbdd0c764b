/*
 * Tests how creatures become animated cubes: the embedded species and their clips, the choice of
 * clip by state, frame arithmetic, placement, culling and error texts. Tests of the embedded
 * models go through AnimalView::create, while the drawing tests use a small made-up deer that
 * slides one cell per tick. Its drawn x position therefore tells which frame was shown. Views get
 * a clock fixed at one instant and samples are taken at explicit times from there, so no result
 * depends on real time.
 */
#include <brimlet/animal_view.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brimlet/game.hpp>
#include <quarn_replica/replica_creatures.hpp>

#include "support/body_asset_fixture.hpp"

namespace {

namespace bav = brimlet::animal_view;
using quarn_replica::ReplicatedCreatures;
using quarn_client::ViewCone;

// The common zero of the tests. It lies an hour after the clock's own start, so it differs from a
// default instant.
const bav::Instant kAnimalViewT0 = bav::Instant{} + std::chrono::hours(1);

// Returns the same instant on each call, so time passes only through the `now` given to
// sample_creatures.
bav::Clock animal_view_clock() {
    return [] { return kAnimalViewT0; };
}

// Puts one creature into the replica through the same spawn record a server message would fill.
// The defaults give an unturned creature at the origin in state 0 with its animation at zero.
void animal_view_spawn(ReplicatedCreatures& replica, std::uint64_t id, std::string species,
                       std::array<double, 3> position = {0, 0, 0}, std::uint8_t state = 0,
                       std::uint64_t ticks = 0, std::array<float, 4> rotation = {0, 0, 0, 1}) {
    quarn_protocol::CreatureSpawn spawn;
    spawn.record.id = id;
    spawn.record.species = std::move(species);
    spawn.record.position = position;
    spawn.record.rotation = rotation;
    spawn.record.behaviour = state;
    spawn.record.animation_ticks = ticks;
    // ASSERT_TRUE returns from the helper alone. The calling test is marked as failed but runs on.
    ASSERT_TRUE(replica.apply_spawn(spawn).has_value());
}

// A "deer" of two tinted cells whose part slides one cell per tick in "idle" (40 ticks) and
// "walk" (40 ticks), so the frame shown is where the cells are drawn.
std::shared_ptr<bav::AnimalView> animal_view_sliding_deer() {
    body_asset_fixture::Model model_desc;
    // Code 0 gives cells of 0.25 m, the step that animal_view_frame_shown divides by.
    model_desc.cell_size_code = 0;
    model_desc.runs = {qnvx_test::Run{1, 0, 0, 0, 2, 1, 1}};
    // Both clips slide alike, so a test can tell their clocks apart by the frame but must choose
    // the state to know which clip ran.
    model_desc.clips = {body_asset_fixture::sliding_clip("idle", 40), body_asset_fixture::sliding_clip("walk", 40)};
    const auto bytes = body_asset_fixture::bytes(model_desc);
    const bav::SpeciesAsset assets[] = {{"deer", bytes}};
    auto view = bav::AnimalView::from_assets(assets, animal_view_clock());
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return *view;
}

// The frame of the sliding deer that the first cube shows (x of the first cell's centre, 0.25 m cells).
int animal_view_frame_shown(const std::vector<quarn_render::CubeInstance>& cubes, double creature_x) {
    EXPECT_FALSE(cubes.empty());
    // Undoes the placement: at x = 10 in frame 11 the first centre is at 10 + 0.125 + 2.75 =
    // 12.875, which gives 11. Rounding takes up float error, and at() throws if nothing was drawn.
    return static_cast<int>(std::lround((cubes.at(0).offset[0] - creature_x - 0.125) / 0.25));
}

// Checks the real assets against the names the code relies on. The species must also come in the
// order of species_table.
TEST(AnimalView, TheSixEmbeddedSpeciesBuildWithTheirClips) {
    const auto view = bav::AnimalView::create(animal_view_clock());
    ASSERT_TRUE(view.has_value()) << view.error().message();
    const std::vector<std::pair<std::string, std::set<std::string>>> expected{
        {"deer", {"idle", "walk", "alert", "run", "graze", "sleep"}},
        {"crow", {"idle", "flap", "land", "hop", "peck", "takeoff"}},
        {"trout", {"idle", "swim"}},
        {"bear", {"idle", "walk", "run", "eat", "stand", "swipe"}},
        {"snow_leopard", {"idle", "walk", "run", "stalk", "pounce"}},
        {"wolf", {"idle", "walk", "run", "stalk", "bite", "eat", "howl"}},
    };
    // An ASSERT, because the loop indexes the species by position and must not run past their end.
    ASSERT_EQ((*view)->species().size(), expected.size());
    const auto palette = brimlet::game::brimlet_palette();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& model = (*view)->species()[i];
        SCOPED_TRACE(model.name);
        EXPECT_EQ(model.name, expected[i].first);
        EXPECT_EQ(bav::species_table()[i].name, expected[i].first);
        // Collected as a set, so the order of clips in the asset does not matter, but a missing or
        // an extra one fails.
        std::set<std::string> clips;
        for (const auto& clip : model.clips) {
            clips.insert(clip.name);
            // Every authored frame composes.
            EXPECT_TRUE(std::all_of(clip.valid.begin(), clip.valid.end(), [](std::uint8_t v) { return v == 1; }))
                << clip.name;
        }
        EXPECT_EQ(clips, expected[i].second);
        // Every clip the state table names for the species is one of its asset's.
        for (int state = 0; state < 256; ++state) {
            // The counter is an int so that it can pass 255 and end the loop. States without a
            // clip for this species are skipped.
            if (const auto clip = bav::clip_for_state(model.name, static_cast<std::uint8_t>(state))) {
                EXPECT_TRUE(clips.contains(std::string(*clip))) << state;
            }
        }
        EXPECT_FLOAT_EQ(model.cell_edge, 0.0625f);
        EXPECT_GT(model.cells.size(), 100u);
        // An upper bound on the cells of one animal, as many of them may be drawn at once.
        EXPECT_LE(model.cells.size(), 20000u);
        EXPECT_GT(model.radius, 0.1f);
        EXPECT_LT(model.radius, 3.0f);
        EXPECT_GE(model.part_ends.size(), 3u);
    }
    const auto tints = (*view)->material_colours();
    EXPECT_FALSE(tints.empty());
    // A tint recolours a palette material, so that material has to exist in the game's palette.
    for (const auto& tint : tints)
        EXPECT_NE(palette.get(tint.material), nullptr);
    // The set drops entries equal in material and colour. Matching sizes mean the view lists no
    // tint twice, even where species share one.
    EXPECT_EQ(std::set(tints.begin(), tints.end(), [](const auto& a, const auto& b) {
                  return std::tie(a.material, a.r, a.g, a.b) < std::tie(b.material, b.r, b.g, b.b);
              }).size(),
              tints.size());
}

// Recomputes the height of every cell from the stored frames and compares the lowest with the
// ground. The minimum is taken over the whole clip, so single frames in which an animal leaps
// clear do not fail.
TEST(AnimalView, TheEmbeddedCreaturesStayOnTheGroundInEveryFrame) {
    const auto view = bav::AnimalView::create(animal_view_clock());
    ASSERT_TRUE(view.has_value());
    for (const auto& model : (*view)->species()) {
        if (model.name == "trout") // swims about its middle
            continue;
        for (const auto& clip : model.clips) {
            float lowest = 1e9f;
            const std::size_t parts = model.part_ends.size();
            for (std::size_t f = 0; f < clip.duration; ++f) {
                // Cells are stored part after part and part_ends holds running totals. Ends of 10
                // and 25 mean that part 0 has cells 0 to 9 and part 1 has cells 10 to 24.
                std::uint64_t begin = 0;
                for (std::size_t k = 0; k < parts; ++k) {
                    // Frames lie one after another with one entry per part: with 3 parts, part 1
                    // of frame 2 is at index 7.
                    const auto& part = clip.frames[f * parts + k];
                    const auto m = brimlet::animal_visual::rotation_matrix(part.rotation);
                    for (std::uint64_t c = begin; c < model.part_ends[k]; ++c) {
                        const auto& v = model.cells[c].centre;
                        // Only the height is needed, so just the middle row of the rotation is
                        // applied, with the part's own lift added.
                        lowest = std::min(lowest, part.translation[1] + m[3] * v[0] + m[4] * v[1] + m[5] * v[2]);
                    }
                    // Moves on to the next part's cells; the order of the parts in frames and in
                    // part_ends must therefore agree.
                    begin = model.part_ends[k];
                }
            }
            // The lowest cell's centre at half a cell above the ground, give or take one cell.
            EXPECT_NEAR(lowest, 0.03125f, 0.07f) << model.name << " " << clip.name;
        }
    }
}

// Samples the table on both sides: states that have a clip for a species and the same states where
// another species has none. Unknown species such as moose give nothing, and names are matched with
// their case, so Deer is unknown too. Two states may share a clip, as 25 and 26 do for the wolf.
TEST(AnimalView, ChoosesTheClipOfTheStateTable) {
    struct Case {
        const char* species;
        std::uint8_t state;
        std::optional<std::string_view> clip;
    };
    const Case cases[] = {
        {"wolf", 25, "run"},   {"wolf", 26, "run"},     {"deer", 25, std::nullopt},
        {"snow_leopard", 3, std::nullopt},               {"crow", 5, "land"},
        {"bear", 20, "walk"},  {"wolf", 20, "stalk"},   {"trout", 20, std::nullopt},
        {"moose", 0, std::nullopt},                      {"Deer", 1, std::nullopt},
        {"deer", 0, "idle"},   {"trout", 1, "swim"},    {"crow", 1, "flap"},
        {"deer", 2, "alert"},  {"wolf", 2, std::nullopt}, {"deer", 3, "run"},
        {"bear", 3, "run"},    {"crow", 3, std::nullopt}, {"deer", 4, "graze"},
        {"deer", 9, "sleep"},  {"bear", 9, std::nullopt}, {"crow", 10, "idle"},
        {"deer", 10, std::nullopt},                      {"bear", 21, "swipe"},
        {"wolf", 21, "bite"},  {"bear", 22, "eat"},     {"wolf", 22, "eat"},
        {"bear", 23, "stand"}, {"wolf", 23, std::nullopt}, {"wolf", 24, "howl"},
        {"bear", 24, std::nullopt},                      {"deer", 11, std::nullopt},
        {"wolf", 27, std::nullopt},                      {"crow", 8, "takeoff"},
    };
    // The state is printed as an int, since a byte would be written as a character.
    for (const auto& c : cases)
        EXPECT_EQ(bav::clip_for_state(c.species, c.state), c.clip) << c.species << " " << int(c.state);
}

// The frame is the floor of the remainder, taken upwards for negative times: -5 in 40 gives 35,
// and -0.5 gives 39.5 and so 39. Times that are not finite give frame 0 instead of an undefined
// cast. For 1e300 the expected value is computed, as the remainder depends on the exact double.
TEST(AnimalView, FrameIndexWrapsTheRemainder) {
    struct Case {
        double ticks;
        std::uint64_t duration;
        std::uint64_t frame;
    };
    const Case cases[] = {{-5.0, 40, 35}, {45.7, 40, 5},   {39.999, 40, 39}, {-0.5, 40, 39},
                          {0.0, 1, 0},    {7.5, 1, 0},     {NAN, 40, 0},     {INFINITY, 40, 0},
                          {-40.0, 40, 0}, {1e300, 7, static_cast<std::uint64_t>(std::floor(std::fmod(1e300, 7.0)))}};
    for (const auto& c : cases)
        EXPECT_EQ(bav::frame_index(c.ticks, c.duration), c.frame) << c.ticks << " in " << c.duration;
}

// An idle creature starts at 11 ticks times its id modulo 17, so that a herd does not move in
// step. Id 18 therefore matches id 1, and id 17 starts at 0. The last check uses 191.667 ms, about
// 11.5 ticks, which puts id 1 at 22.5: the middle of frame 22, away from either edge.
TEST(AnimalView, IdleClocksStartElevenTicksApartPerIdModSeventeen) {
    const auto view = animal_view_sliding_deer();
    // Each call uses a fresh replica holding one creature, so the first cube is its own; the view
    // is shared between the calls.
    const auto frame_of = [&](std::uint64_t id, bav::Instant now) {
        ReplicatedCreatures replica;
        animal_view_spawn(replica, id, "deer", {10.0, 0.0, 0.0});
        return animal_view_frame_shown(view->sample_creatures(replica, 0, 100, now, std::nullopt), 10.0);
    };
    EXPECT_EQ(frame_of(1, kAnimalViewT0), 11);
    EXPECT_EQ(frame_of(2, kAnimalViewT0), 22);
    EXPECT_EQ(frame_of(18, kAnimalViewT0), frame_of(1, kAnimalViewT0));
    EXPECT_EQ(frame_of(17, kAnimalViewT0), 0);
    // Half a second is 30 ticks: id 2 then shows (22 + 30) mod 40.
    EXPECT_EQ(frame_of(2, kAnimalViewT0 + std::chrono::milliseconds(500)), 12);
    // Id 1 a little over 11 ticks later shows what id 2 shows now.
    EXPECT_EQ(frame_of(1, kAnimalViewT0 + std::chrono::microseconds(191'667)), 22);
}

// The frame must come from the replicated ticks and not from the idle clock: 45 modulo 40 is 5,
// whereas id 4 idling would start at 44 and show 4.
TEST(AnimalView, AMovingCreatureShowsItsAnimationTimeTurnedAndTinted) {
    const auto view = animal_view_sliding_deer();
    ReplicatedCreatures replica;
    // Sine and cosine of 45 degrees, half the turn, as a quaternion needs.
    const float h = std::sqrt(0.5f);
    // State 1 plays "walk" at the replicated 45 ticks: frame 5. Turned 90 degrees about +y.
    animal_view_spawn(replica, 4, "deer", {10.0, 2.0, -3.0}, 1, 45, {0.0f, h, 0.0f, h});
    // 100 is the tint base, the index from which the caller is taken to have placed the view's
    // colours.
    const auto cubes = view->sample_creatures(replica, 0, 100, kAnimalViewT0, std::nullopt);
    ASSERT_EQ(cubes.size(), 2u);
    // Cell k at part-local x = 5 + (k + 0.5) cells of 0.25 m, turned onto -z.
    for (std::size_t k = 0; k < 2; ++k) {
        const float local_x = (5.0f + static_cast<float>(k) + 0.5f) * 0.25f;
        EXPECT_NEAR(cubes[k].offset[0], 10.0f + 0.125f, 1e-5f);
        EXPECT_NEAR(cubes[k].offset[1], 2.0f + 0.125f, 1e-5f);
        // The slide runs along x in the model, so after the turn it shows in z: the first cell is
        // at -3 - 5.5 * 0.25 = -4.375.
        EXPECT_NEAR(cubes[k].offset[2], -3.0f - local_x, 1e-5f);
        EXPECT_EQ(cubes[k].material, 100u); // the tint base + the one tint
        EXPECT_EQ(cubes[k].size, (std::array<float, 3>{0.25f, 0.25f, 0.25f}));
        EXPECT_EQ(cubes[k].spare, 0u);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(cubes[k].rotation[i], (std::array<float, 4>{0.0f, h, 0.0f, h})[i], 1e-6f);
    }
    // Both cells have the same tint, so one entry serves them; its first number is the material
    // and the others the colour.
    EXPECT_EQ(view->material_colours(), (std::vector<quarn_client::MaterialColour>{{1, 200, 100, 50}}));
}

TEST(AnimalView, TheDebugLineGivesTheRadiusToThreeDecimals) {
    const auto view = animal_view_sliding_deer();
    const float radius = view->species()[0].radius;
    const std::string debug = view->debug();
    const auto at = debug.find("radius ");
    ASSERT_NE(at, std::string::npos) << debug;
    // Cuts out the number between the label, seven characters long, and the unit that follows it.
    const std::string shown = debug.substr(at + 7, debug.find(" m)", at) - at - 7);
    // Four characters from the point to the end are the point itself and three decimals.
    EXPECT_EQ(shown.size() - shown.find('.'), 4u) << shown << " for " << radius;
    // Half a unit of the third decimal, the most that rounding may change.
    EXPECT_NEAR(std::stod(shown), radius, 0.0005) << shown;
}

// The ids are spawned as 9, 3 and 5, so neither the spawn order nor its reverse would pass for
// ascending. The wolf is left out without an error, and two deer of two cells give four cubes.
TEST(AnimalView, DrawsOnlyTheSpeciesItKnowsInAscendingId) {
    const auto view = animal_view_sliding_deer();
    ReplicatedCreatures replica;
    EXPECT_TRUE(view->sample_creatures(replica, 0, 0, kAnimalViewT0, std::nullopt).empty());
    animal_view_spawn(replica, 9, "deer", {50.0, 0.0, 0.0});
    animal_view_spawn(replica, 3, "wolf", {0.0, 0.0, 0.0}); // not a species of this view
    animal_view_spawn(replica, 5, "deer", {-50.0, 0.0, 0.0});
    const auto cubes = view->sample_creatures(replica, 0, 0, kAnimalViewT0, std::nullopt);
    ASSERT_EQ(cubes.size(), 4u);
    // The two deer stand on opposite sides of x = 0, further out than the slide reaches, so the
    // sign tells which one a cube belongs to.
    EXPECT_LT(cubes[0].offset[0], 0.0f); // id 5 first
    EXPECT_GT(cubes[3].offset[0], 0.0f);
}

// One deer stands 20 m along +z and the cases vary the view around it. The deer counts as a ball
// of its radius, not a point.
TEST(AnimalView, TheConeCullsBeforeDrawing) {
    const auto view = animal_view_sliding_deer();
    const float radius = view->species()[0].radius;
    ASSERT_GT(radius, 0.0f);
    struct Case {
        const char* name;
        ViewCone cone;
        bool drawn;
    };
    const std::array<double, 3> origin{0.0, 0.0, 0.0};
    const Case cases[] = {
        {"ahead", ViewCone{origin, origin, {0.0f, 0.0f, 1.0f}, 0.5f, 100.0f}, true},
        {"behind the eye", ViewCone{origin, origin, {0.0f, 0.0f, -1.0f}, 0.5f, 100.0f}, false},
        {"beside the cone", ViewCone{origin, origin, {1.0f, 0.0f, 0.0f}, 0.3f, 100.0f}, false},
        {"a wide cone", ViewCone{origin, origin, {1.0f, 0.0f, 0.0f}, 1.5f, 100.0f}, true},
        {"the ball holds the eye",
         ViewCone{{0.0, 0.0, 20.0 - radius * 0.5}, origin, {0.0f, 0.0f, -1.0f}, 0.1f, 100.0f}, true},
        {"beyond the range", ViewCone{origin, origin, {0.0f, 0.0f, 1.0f}, 0.5f, 5.0f}, false},
        {"within range and radius", ViewCone{origin, origin, {0.0f, 0.0f, 1.0f}, 0.5f, 20.0f - radius * 0.5f}, true},
        {"range measured from the reference",
         ViewCone{origin, {0.0, 500.0, 19.0}, {0.0f, 0.0f, 1.0f}, 0.5f, 2.0f}, true},
    };
    ReplicatedCreatures replica;
    animal_view_spawn(replica, 1, "deer", {0.0, 0.0, 20.0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drawn or not is read from whether cubes came back at all; culling works on the whole
        // creature.
        EXPECT_EQ(!view->sample_creatures(replica, 0, 0, kAnimalViewT0, c.cone).empty(), c.drawn);
    }
    // Without a cone every creature is drawn, however far.
    animal_view_spawn(replica, 2, "deer", {1e6, 0.0, -1e6});
    // Two creatures of two cells each, the second over a thousand kilometres away.
    EXPECT_EQ(view->sample_creatures(replica, 0, 0, kAnimalViewT0, std::nullopt).size(), 4u);
}

// Builds the error values directly, so their texts are checked without an asset that provokes
// them. The first must end with the reader's own message, and the second has a fixed text.
TEST(AnimalView, ErrorsNoFixtureReachesNameTheSpecies) {
    const auto reader = quarn_asset::AssetError::rule("bad");
    const bav::AnimalViewError sampling{"crow", bav::AnimalViewError::Visual{{reader}}};
    EXPECT_EQ(sampling.message(), "crow QNVX animation sampling failed: " + reader.message());
    const bav::AnimalViewError slot{"crow", bav::AnimalViewError::Tints{brimlet::animal_visual::TintError::UnknownSlot}};
    EXPECT_EQ(slot.message(), "crow: voxel run references an unknown material or tint slot");
}

TEST(AnimalView, ConstructionErrorsNameTheSpecies) {
    body_asset_fixture::Model unmapped;
    unmapped.keys = {"glass"};
    // Copied after the key was changed, so both models name a material that has no mapping.
    body_asset_fixture::Model untinted_unmapped = unmapped;
    // Without a tint the run passes the collection of tints and fails later, when the visual is
    // built. The two unmapped cases therefore expect different texts.
    untinted_unmapped.runs[0].tint = 0;
    body_asset_fixture::Model two_roots;
    // A second part without a parent makes the skeleton ambiguous, which is refused while the
    // asset is read.
    two_roots.parts.push_back(qnvx_test::PartRec{2, 0, "other"});
    const std::vector<std::uint8_t> good = body_asset_fixture::bytes({});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> second;
        const char* message;
    };
    const Case cases[] = {
        {"unreadable", {1, 2, 3}, "crow: invalid QNVX asset: "},
        {"unmapped tinted", body_asset_fixture::bytes(unmapped), "crow: unmapped material"},
        {"unmapped untinted", body_asset_fixture::bytes(untinted_unmapped),
         "crow animal visual asset is invalid: unmapped material key glass"},
        {"two roots", body_asset_fixture::bytes(two_roots), "crow: invalid QNVX asset: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid deer comes first, so the error has to name the species that failed and not just
        // the first in the list.
        const bav::SpeciesAsset assets[] = {{"deer", good}, {"crow", c.second}};
        const auto view = bav::AnimalView::from_assets(assets, animal_view_clock());
        ASSERT_FALSE(view.has_value());
        EXPECT_EQ(view.error().species, "crow");
        // rfind at position 0 tests whether the message starts with the expected text, which
        // leaves the reader's further detail open.
        EXPECT_EQ(view.error().message().rfind(c.message, 0), 0u) << view.error().message();
    }
}

} // namespace
