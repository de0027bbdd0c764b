// The arena's plants as the window draws them: each species' boxes from the vegetation frame the
// server sends, looked up in the window's material table recoloured for the frame's season.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <brimlet/game.hpp>
#include <brimlet_server/arena.hpp>
#include <brimlet_server/vegetation_frame.hpp>
#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/day_cycle.hpp>
#include <quarn_client/window/render/frame_rules.hpp>
#include <quarn_ecology/cover/plant_cubes.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

namespace brimlet_server {
namespace {

namespace living = quarn_ecology::living;
namespace qw = quarn_client::window;
using living::SeasonOfYear;

// The arena's species ids.
constexpr std::uint16_t kOak = 1;
constexpr std::uint16_t kPine = 2;
constexpr std::uint16_t kTuft = 3;

enum class Look { Green, Autumnal };

struct Case {
    std::uint16_t species;
    SeasonOfYear season;
    Look look;
};

// Leaves and blades are green while they grow, and evergreen needles all year; autumn turns
// leaves and blades gold to brown, and winter leaves the blades dry straw. (Deciduous crowns are
// not drawn in winter.)
constexpr Case kCases[] = {
    {kTuft, SeasonOfYear::Spring, Look::Green},    {kTuft, SeasonOfYear::Summer, Look::Green},
    {kTuft, SeasonOfYear::Autumn, Look::Autumnal}, {kTuft, SeasonOfYear::Winter, Look::Autumnal},
    {kOak, SeasonOfYear::Spring, Look::Green},     {kOak, SeasonOfYear::Summer, Look::Green},
    {kOak, SeasonOfYear::Autumn, Look::Autumnal},  {kPine, SeasonOfYear::Spring, Look::Green},
    {kPine, SeasonOfYear::Summer, Look::Green},    {kPine, SeasonOfYear::Autumn, Look::Green},
    {kPine, SeasonOfYear::Winter, Look::Green},
};

/// Hue in degrees, 0 red, 60 yellow, 120 green, 300 magenta.
float hue_of(const std::array<float, 3>& c) {
    const float hi = std::max({c[0], c[1], c[2]}), lo = std::min({c[0], c[1], c[2]});
    if (hi <= lo)
        return 0;
    const float d = hi - lo;
    float h = hi == c[0]   ? std::fmod((c[1] - c[2]) / d, 6.0f)
              : hi == c[1] ? (c[2] - c[0]) / d + 2
                           : (c[0] - c[1]) / d + 4;
    h *= 60.0f;
    return h < 0 ? h + 360.0f : h;
}

bool looks(Look look, const std::array<float, 3>& c) {
    if (look == Look::Green)
        return c[1] > c[0] && c[1] > c[2];
    // Red through gold and straw to olive; never a flower's purple or pink, nor a grey-blue.
    const float h = hue_of(c);
    return h <= 75.0f && c[0] > c[2];
}

class PlantColours : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ArenaOptions options;
        options.seed = 9;
        auto arena = build_arena(options);
        ASSERT_TRUE(arena) << arena.error().message();
        ASSERT_TRUE(arena->setup.vegetation.has_value());
        s_vegetation = new living::VegetationState(*arena->setup.vegetation);
    }
    static void TearDownTestSuite() {
        delete s_vegetation;
        s_vegetation = nullptr;
    }
    static living::VegetationState* s_vegetation;
};
living::VegetationState* PlantColours::s_vegetation = nullptr;

TEST_F(PlantColours, EveryPlantIsDrawnInItsSeasonsColour) {
    // The table of the interactive window: the palette's, then the water and the foliage colours,
    // recoloured by the season weights of a season held whole.
    const auto materials =
        qw::app::build_render_materials(brimlet::game::brimlet_palette(), qw::app::InteractiveContent{});
    const std::size_t n = materials.table.size();
    const std::uint32_t foliage_base = static_cast<std::uint32_t>(n + 1);

    for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("species {} in season {}", c.species, static_cast<int>(c.season)));
        living::VegetationState state = *s_vegetation;
        state.season_offset = c.season;
        auto frame = living::decode_vegetation_visual(encode_vegetation_frame(state));
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ(frame->season, c.season);
        const auto plant = std::ranges::find_if(frame->organisms, [&](const living::OrganismVisual& o) {
            return o.species == c.species && o.vitality > 0;
        });
        ASSERT_NE(plant, frame->organisms.end());
        // The plant alone, seen from its own column; a tree just planted has grown no cell yet, so
        // it is drawn as one that has grown its root.
        living::OrganismVisual alone = *plant;
        if (alone.cells.empty())
            alone.cells = {alone.root};
        frame->organisms = {alone};
        const std::array<float, 3> viewer{(alone.root.x + 0.5f) * 0.25f, alone.root.y * 0.25f,
                                          (alone.root.z + 0.5f) * 0.25f};
        const auto cubes = quarn_ecology::cover::collect_plant_cubes(*frame, viewer, 96.0f, 36.0f);
        ASSERT_FALSE(cubes.empty());

        qw::SeasonBlend blend{qw::render::window_materials(materials.table),
                              qw::render::window_seasonal_classes(materials.seasonal_classes, n)};
        qw::SeasonWeights weights{0, 0, 0, 0};
        weights[static_cast<std::size_t>(c.season)] = 1;
        const auto table = blend.step(weights, 1.0f);
        ASSERT_TRUE(table.has_value());
        for (const auto& cube : cubes) {
            const std::uint32_t id = cube.colour + foliage_base;
            ASSERT_LT(id, table->size());
            const auto& albedo = (*table)[id].albedo;
            if (!looks(c.look, albedo)) {
                ADD_FAILURE() << fmt::format("colour {} is ({:.3f}, {:.3f}, {:.3f}), hue {:.0f}", cube.colour,
                                             albedo[0], albedo[1], albedo[2], hue_of(albedo));
                break;
            }
        }
    }
}

} // namespace
} // namespace brimlet_server
