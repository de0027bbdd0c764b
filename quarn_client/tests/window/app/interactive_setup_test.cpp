// The application's set-up: the window size and frame-rate texts, the water field, the material
// table, the environment switches, the first resume and the frame pacing.

#include <quarn_client/window/app/interactive_app.hpp>

#include <gtest/gtest.h>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// Blanks around the numbers, a capital X, a leading plus and a zero size are accepted. A missing
// side, a minus sign, another separator or a third number gives no size. 4294967296 is 2^32, one
// more than a 32-bit unsigned side can hold, and is refused rather than wrapped to 0.
TEST(InteractiveWindowSize, ParsesTheTextsAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<PhysicalSize> size;
    };
    const Case cases[] = {
        {"1920x1080", PhysicalSize{1920, 1080}}, {" 800 X 600 ", PhysicalSize{800, 600}},
        {"+640x480", PhysicalSize{640, 480}},    {"0x0", PhysicalSize{0, 0}},
        {"1920*1080", std::nullopt},             {"x1080", std::nullopt},
        {"-1x5", std::nullopt},                  {"1920x", std::nullopt},
        {"4294967296x10", std::nullopt},         {"12x3x4", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_window_size(c.text), c.size) << c.text;
        // Answers for this one name only, so a lookup under another name would get nothing and the
        // rows with a valid size would fail.
        const auto env = [&](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "QUARN_WINDOW_SIZE" ? std::optional<std::string>(c.text) : std::nullopt;
        };
        EXPECT_EQ(window_size_from_env(env), c.size) << c.text;
    }
    EXPECT_EQ(window_size_from_env([](const char*) { return std::optional<std::string>(); }), std::nullopt);
}

TEST(InteractiveFrameInterval, FollowsTheCapOnlyWhenUncapped) {
    struct Case {
        bool uncapped;
        std::optional<std::string> text;
        std::chrono::nanoseconds interval;
    };
    // The fallback is 300 frames per second: 1,000,000,000 / 300 = 3,333,333 ns. It applies when
    // the text is unset or does not give a usable number.
    const std::chrono::nanoseconds fallback{3'333'333};
    // An interval of 0 means no waiting, which a rate of zero or less asks for, as does uncapped
    // being false whatever the text says. 60 gives 16,666,666.67 ns, rounded to 16,666,667. Rates
    // below 1 are held at one second, so 0.5 gives 1 s and not 2 s. 1e-320 is too small for a
    // normal double and takes the fallback, while 1e-9 is a normal one and is held at 1 s. Unlike
    // the window size, a leading blank is not trimmed.
    const Case cases[] = {
        {true, "0", 0ns},          {true, "-1", 0ns},          {true, "60", 16'666'667ns},
        {true, "abc", fallback},   {true, "1e-320", fallback}, {true, std::nullopt, fallback},
        {true, " 60", fallback},   {true, "nan", fallback},    {false, "60", 0ns},
        {false, std::nullopt, 0ns}, {true, "1", 1s},           {true, "0.5", 1s},
        {true, "1e-9", 1s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_interval(c.uncapped, c.text), c.interval) << c.text.value_or("(unset)") << " " << c.uncapped;
}

// There are four cells to a unit of distance, and the side is twice the view plus 256 cells: 100
// gives 400 cells, then 2 × 400 + 256 = 1056, which is 33 × 32.
TEST(InteractiveWaterField, SideCoversTheViewAndIsAMultipleOf32) {
    EXPECT_EQ(water_field_size(96.0f).view_cells, 384u);
    EXPECT_EQ(water_field_size(96.0f).side, 1024u);
    EXPECT_EQ(water_field_size(100.0f).view_cells, 400u);
    EXPECT_EQ(water_field_size(100.0f).side, 1056u);
    EXPECT_EQ(water_field_size(16.0f).side, 384u);
}

// A view that supplies nothing but its colours, so the table's extra entries can be traced to the
// list given here.
class InteractiveTintView final : public PlayerView {
public:
    explicit InteractiveTintView(std::vector<MaterialColour> colours) : m_colours(std::move(colours)) {}
    std::string debug() const override { return "tints"; }
    std::vector<MaterialColour> material_colours() const override { return m_colours; }
    std::vector<quarn_render::CubeInstance> sample_body(std::span<const PlayerBodySample>, std::uint32_t,
                                                        std::chrono::steady_clock::time_point) override {
        return {};
    }

private:
    std::vector<MaterialColour> m_colours;
};

TEST(InteractiveMaterials, MarkerJitterViewColoursAndSeasons) {
    InteractiveContent content;
    // One colour on the lamp of a palette up to 9, one on stone.
    content.player_view = std::make_shared<InteractiveTintView>(
        std::vector<MaterialColour>{{2, 255, 0, 0}, {1, 10, 128, 255}});
    // Ids run in blocks: the palette up to 9, the marker at 10, then the view's two tints at 11
    // and 12 in the order of its list, which makes 13 entries. Each tint names the material it is
    // based on, here 2 and then 1.
    const RenderMaterials m = build_render_materials(interactive_test::palette(9), content);
    ASSERT_EQ(m.marker, 10u);
    ASSERT_EQ(m.table.size(), 13u);
    EXPECT_EQ(m.table[1].jitter, 0.18f);          // opaque stone
    EXPECT_EQ(m.table[2].jitter, 0.0f);           // the lamp glows
    EXPECT_EQ(m.table[5].jitter, 0.18f);          // an id the palette lacks is still opaque
    EXPECT_EQ(m.table[10], (quarn_render::Material{{0.02f, 0.9f, 0.9f}, 0.5f, 0.0f, 2.0f, 1.0f, 0.0f}));
    // A tint keeps every property of its material but the albedo: the lamp's tint still glows
    // (its emission over the new albedo), the stone's keeps the opaque jitter.
    EXPECT_EQ(m.table[11].emissive, 1.0f);
    EXPECT_EQ(m.table[11].albedo, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(m.table[11].jitter, 0.0f);
    EXPECT_EQ(m.table[12].jitter, 0.18f);
    // 10/255 is below the linear knee, 128/255 above it.
    EXPECT_FLOAT_EQ(m.table[12].albedo[0], 10.0f / 255.0f / 12.92f);
    // Above the knee the sRGB curve applies: ((128/255 + 0.055) / 1.055)^2.4 is about 0.21586.
    EXPECT_NEAR(m.table[12].albedo[1], 0.2158605f, 1e-6);
    EXPECT_EQ(m.table[12].roughness, m.table[1].roughness);
    EXPECT_EQ(m.player_base, 11u);
    // No creature or pack adds a colour here, so both bases equal the table's size. They mark
    // where such entries would start and are not valid indices in this table.
    EXPECT_EQ(m.creature_base, 13u);
    EXPECT_EQ(m.pack_base, 13u);
    // One class for each table entry, the marker and the tints included, so a material id can
    // index either list.
    EXPECT_EQ(m.seasonal_classes.size(), 13u);
    EXPECT_EQ(m.seasonal_classes[3], 0);  // grass
    EXPECT_EQ(m.seasonal_classes[1], 4);
    EXPECT_EQ(m.seasonal_classes[10], 4);
    EXPECT_EQ(m.names.at(9), "slate");

    // Without a view the marker directly follows the default palette, whose highest id is 3, and
    // the three bases meet at the end of the table.
    const RenderMaterials plain = build_render_materials(interactive_test::palette(), InteractiveContent{});
    EXPECT_EQ(plain.marker, 4u);
    EXPECT_EQ(plain.player_base, 5u);
    EXPECT_EQ(plain.creature_base, 5u);
    EXPECT_EQ(plain.pack_base, 5u);
}

TEST(InteractiveSetup, ViewDistanceIsClamped) {
    struct Case {
        std::optional<float> given;
        float expected;
        std::uint32_t water_side;
    };
    // The water field follows the clamped distance: 2 × 480 + 256 = 1216, 2 × 64 + 256 = 384.
    for (const Case c : {Case{200.0f, 120.0f, 1216}, Case{8.0f, 16.0f, 384},
                         Case{std::nullopt, kDefaultViewDistance, water_field_size(kDefaultViewDistance).side}}) {
        // The view distance outlives a single application, so it is reset before each case.
        // Otherwise the case without a value could pass or fail on what the case before it left
        // behind. The reset after the loop does the same for later tests.
        set_view_distance(kDefaultViewDistance);
        AppFixture f;
        f.content.view_distance = c.given;
        auto app = f.make();
        EXPECT_EQ(view_distance(), c.expected);
        f.shared->with_surfaces([&](quarn_replica::ColumnSurfaces& s) {
            EXPECT_EQ(s.field().side, c.water_side);
            EXPECT_EQ(s.field().top.size(), std::size_t{c.water_side} * c.water_side);
            // The field has its size from the start but no position until the first recentre,
            // which is why that call reports a move even at the origin.
            EXPECT_FALSE(s.window_origin().has_value());
            // The window moves only once the viewer comes within the view's cells of its edge (a
            // margin the size of the old 1,024-cell field's would move a 384-cell one at once).
            EXPECT_TRUE(s.recentre(0.0, 0.0, 0.0));
            // One unit is 4 cells. In the smallest field, 384 cells wide with a view of 64, the
            // viewer is still about 188 cells from the edge, so the window stays.
            EXPECT_FALSE(s.recentre(1.0, 0.0, 1.0));
            // A quarter of the side in units is a whole side in cells, for example 96 units or 384
            // cells, which puts the viewer beyond the old window in each case.
            EXPECT_TRUE(s.recentre(c.water_side * 0.25, 0.0, 0.0));
        });
    }
    set_view_distance(kDefaultViewDistance);
}

TEST(InteractiveSetup, EnvironmentSwitchesAndStartingState) {
    AppFixture f;
    (*f.env)["QUARN_LIGHTING"] = "  Medium ";
    (*f.env)["QUARN_NO_SKYVIS"] = "";
    auto app = f.make();
    // The lighting name is matched after trimming and without regard to case.
    EXPECT_EQ(InteractiveAppTestAccess::toggles(*app).quality, quarn_render::LightingQuality::Medium);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*app).skylight);
    // The skylight switch must leave the bounce light alone, as they are separate toggles.
    EXPECT_TRUE(InteractiveAppTestAccess::toggles(*app).bounce);
    EXPECT_EQ(app->next_action_id(), 2'000'000u);
    EXPECT_EQ(InteractiveAppTestAccess::panels(*app).first_progression_id(), 1'700'000'000'123u);
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*app).hammer_radius(), 2);
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*app).captured());

    // A second fixture has its own environment, so the skylight switch set above does not carry
    // over. An unknown lighting name falls back to High.
    AppFixture g;
    (*g.env)["QUARN_LIGHTING"] = "ultra";
    auto other = g.make();
    EXPECT_EQ(InteractiveAppTestAccess::toggles(*other).quality, quarn_render::LightingQuality::High);
    EXPECT_TRUE(InteractiveAppTestAccess::toggles(*other).skylight);
}

TEST(InteractiveSetup, FirstResumeMakesTheWindowAndCapturesTheCursor) {
    AppFixture f;
    (*f.env)["QUARN_WINDOW_SIZE"] = "640x360";
    auto app = f.make();
    ScriptedEventLoop loop;
    app->resumed(loop);
    ASSERT_EQ(loop.windows.size(), 1u);
    EXPECT_EQ(loop.windows[0]->title(), "Quarn brimlet — interactive");
    EXPECT_EQ(loop.windows[0]->inner_size(), (PhysicalSize{640, 360}));
    ASSERT_NE(InteractiveAppTestAccess::renderer(*app), nullptr);
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*app).captured());
    EXPECT_EQ(loop.windows[0]->cursor_grab(), CursorGrabMode::Locked);
    EXPECT_FALSE(loop.windows[0]->cursor_visible());

    // A further resume must keep the window and the renderer it already has. Making them again
    // would leave two windows and raise the renderer count to 2.
    app->resumed(loop);
    EXPECT_EQ(loop.windows.size(), 1u);
    EXPECT_EQ(*f.renderers_made, 1);
    EXPECT_FALSE(loop.exiting());
}

TEST(InteractiveSetup, RefusedWindowIsTheGpuError) {
    AppFixture f;
    auto app = f.make();
    ScriptedEventLoop loop;
    loop.refuse_windows = "no display";
    // The refusal is not thrown out of resumed: the application stores it as its run error, asks
    // the loop to exit and stays without a renderer.
    app->resumed(loop);
    EXPECT_TRUE(loop.exiting());
    ASSERT_TRUE(app->run_error().has_value());
    EXPECT_EQ(app->run_error()->message(), "GPU initialization failed: no display");
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*app), nullptr);
}

TEST(InteractivePacing, RedrawsAsTheCapAllows) {
    struct Case {
        bool uncapped;
        std::optional<std::string> max_fps;
        // Redraws over calls at 0, 5, 10, 17 and 30 ms after creation.
        std::size_t redraws;
    };
    const Case cases[] = {
        {true, "0", 5}, {true, "-1", 5}, {true, "60", 1}, {false, "60", 5}, {true, "abc", 4}, {true, "1e-320", 4},
    };
    for (const Case& c : cases) {
        AppFixture f;
        f.content.uncapped = c.uncapped;
        if (c.max_fps)
            (*f.env)["QUARN_MAX_FPS"] = *c.max_fps;
        auto app = f.make();
        ScriptedEventLoop loop;
        app->resumed(loop);
        std::size_t polls = 0;
        // Stays at the creation instant, so the times below are offsets from creation and do not
        // add up from call to call.
        auto last = *f.time;
        for (auto at : {0ms, 5ms, 10ms, 17ms, 30ms}) {
            *f.time = last + at;
            app->about_to_wait(loop);
            // Poll stands for a call that was due a redraw, WaitUntil for one that came too early.
            if (loop.control_flow().kind == ControlFlow::Kind::Poll)
                ++polls;
            else
                EXPECT_EQ(loop.control_flow().kind, ControlFlow::Kind::WaitUntil);
        }
        // The first call comes right after creation: with a cap it waits. With 60 fps only the
        // call at 17 ms is due (the 30 ms one waits until 33.3 ms); 300 fps wait only at 0 ms.
        EXPECT_EQ(polls, c.redraws) << c.max_fps.value_or("") << " " << c.uncapped;
    }
}

TEST(InteractivePacing, SixtyFramesWaitUntilTheDueInstant) {
    AppFixture f;
    f.content.uncapped = true;
    (*f.env)["QUARN_MAX_FPS"] = "60";
    auto app = f.make();
    ScriptedEventLoop loop;
    // The fixture's clock moves only when the test moves it, so this equals the instant the
    // application was made and the due time can be compared exactly.
    const auto created = *f.time;
    app->about_to_wait(loop);
    ASSERT_EQ(loop.control_flow().kind, ControlFlow::Kind::WaitUntil);
    EXPECT_EQ(loop.control_flow().until, created + 16'666'667ns);
    // Moves to exactly the due instant, which must already count as due. A strict comparison would
    // wait once more.
    f.advance(16'666'667ns);
    app->about_to_wait(loop);
    EXPECT_EQ(loop.control_flow().kind, ControlFlow::Kind::Poll);
}

TEST(InteractivePacing, ARateOfAlmostNothingStillDrawsASecondApart) {
    AppFixture f;
    f.content.uncapped = true;
    (*f.env)["QUARN_MAX_FPS"] = "1e-9";
    // Taken literally, this rate would put frames 1,000,000,000 s apart, over 31 years. The
    // one-second ceiling keeps the window redrawing.
    auto app = f.make();
    ScriptedEventLoop loop;
    const auto created = *f.time;
    app->about_to_wait(loop);
    ASSERT_EQ(loop.control_flow().kind, ControlFlow::Kind::WaitUntil);
    EXPECT_EQ(loop.control_flow().until, created + 1s);
    f.advance(1s);
    app->about_to_wait(loop);
    EXPECT_EQ(loop.control_flow().kind, ControlFlow::Kind::Poll);
}

TEST(InteractivePacing, AWorkerFailureEndsTheLoopWithItsText) {
    AppFixture f;
    auto app = f.make();
    ScriptedEventLoop loop;
    // A first call without a fault shows that the exit below comes from the recorded text and not
    // from the call itself.
    app->about_to_wait(loop);
    EXPECT_FALSE(loop.exiting());
    // A worker leaves its text in the shared fault record, and the next about_to_wait picks it up,
    // stores it as a render error and ends the loop. The loop's side therefore learns of the
    // failure at its next pass, not at the moment of recording.
    InteractiveAppTestAccess::feeds(*app).worker_fault()->record("quarn-client-bodies: every body has a mesh");
    app->about_to_wait(loop);
    EXPECT_TRUE(loop.exiting());
    ASSERT_TRUE(app->run_error().has_value());
    EXPECT_TRUE(app->run_error()->is<ClientRunError::Render>());
    EXPECT_EQ(app->run_error()->message(), "rendering failed: quarn-client-bodies: every body has a mesh");
}

TEST(InteractivePacing, UserEventEndsTheLoop) {
    AppFixture f;
    auto app = f.make();
    ScriptedEventLoop loop;
    // Ending this way sets no run error, so the application adds nothing to the run's outcomes and
    // an error from another side can still become the result.
    app->user_event(loop);
    EXPECT_TRUE(loop.exiting());
    EXPECT_FALSE(app->run_error().has_value());
}

} // namespace
} // namespace quarn_client::window::app
