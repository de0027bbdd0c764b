/*
 * Checks the steps that turn parsed options into what a session needs: progression requests,
 * durations, scripted cuts, movement legs, resets, residency limits, scene numbers, lighting and
 * join tokens. Clock and sleep reach the code through PrepareHooks, so the tests choose the time
 * and record a wait instead of sitting through it. The later tests check the client's own content,
 * its icons, door materials, names and blueprints. The door test joins several libraries: it
 * builds a door in a volume, asks for the prompt, applies the swing plan and asks again.
 */
#include <brimlet_client/preparation.hpp>

#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <brimlet/game.hpp>
#include <brimlet_client/client_content.hpp>
#include <quarn_client/window/prompts.hpp>

using namespace brimlet_client;
namespace qp = quarn_protocol;

namespace {

// A clock that stands still at ns and a sleep that returns at once. The counter, if given, is
// written through the pointer at each clock read, so it has to outlive the hooks.
PrepareHooks clock_at(std::uint64_t ns, int* reads = nullptr) {
    PrepareHooks hooks;
    hooks.wall_clock_ns = [ns, reads]() -> std::expected<std::uint64_t, WallClockError> {
        if (reads)
            ++*reads;
        return ns;
    };
    hooks.sleep = [](std::chrono::milliseconds) {};
    return hooks;
}

TEST(ProgressionRequests, IdsOrderAndRevision) {
    Args args;
    int reads = 0;
    auto none = build_progression_requests(args, clock_at(1000, &reads));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(reads, 0) << "no clock read without an inventory option";

    // The revision is optional and has no default: a craft without one is refused, while the
    // explicit 0 set below is accepted as a revision.
    args.craft = CraftSpec{7, 1};
    EXPECT_EQ(build_progression_requests(args, clock_at(1000)).error().message(),
              "--craft requires --inventory-revision from the latest inventory response");

    args.inventory_revision = 0;
    args.inspect_inventory = true;
    auto both = build_progression_requests(args, clock_at(1000));
    ASSERT_TRUE(both);
    // The inspection comes first and takes the clock value as its id; the craft's id is two
    // higher, 1000 and 1002, so the two cannot be confused.
    ASSERT_EQ(both->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<qp::ProgressionAction::InspectInventory>((*both)[0].action.value));
    EXPECT_EQ((*both)[0].request_id, 1000u);
    EXPECT_EQ((*both)[1].request_id, 1002u);
    EXPECT_EQ((*both)[1].action.value, (qp::ProgressionAction{qp::ProgressionAction::Craft{7, 1}}.value));
    // Both requests carry the revision given in the options and the catalogue version, 2, which
    // PackCatalogue pins as kCatalogVersion.
    for (const auto& r : *both) {
        EXPECT_EQ(r.inventory_revision, 0u);
        EXPECT_EQ(r.catalog_version, 2u);
    }

    // Clock edge values: 0 becomes 1 for the inspect id; a craft id that wraps to 0 becomes 1.
    EXPECT_EQ((*build_progression_requests(args, clock_at(0)))[0].request_id, 1u);
    args.inspect_inventory = false;
    args.inventory_revision = 9;
    // The highest clock value leaves no room to count up; the id has to come out nonzero all the
    // same.
    auto wrap = build_progression_requests(args, clock_at(std::numeric_limits<std::uint64_t>::max()));
    ASSERT_EQ(wrap->size(), 1u);
    EXPECT_EQ((*wrap)[0].request_id, 1u);
    EXPECT_EQ((*wrap)[0].inventory_revision, 9u);

    // Both kinds of clock error have to reach the caller: a Refused error passes its own text
    // through unchanged, BeforeEpoch has a fixed sentence.
    PrepareHooks before_epoch = clock_at(0);
    before_epoch.wall_clock_ns = []() -> std::expected<std::uint64_t, WallClockError> {
        return std::unexpected(WallClockError{WallClockError::Refused{"clock before epoch"}});
    };
    EXPECT_EQ(build_progression_requests(args, before_epoch).error().message(), "clock before epoch");
    before_epoch.wall_clock_ns = []() -> std::expected<std::uint64_t, WallClockError> {
        return std::unexpected(WallClockError{WallClockError::BeforeEpoch{}});
    };
    EXPECT_EQ(build_progression_requests(args, before_epoch).error().message(),
              "system clock is before the Unix epoch");
}

TEST(OptionDurations, SaturateInsteadOfWrapping) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint64_t ms;
        std::chrono::nanoseconds expected;
    };
    // The first millisecond count that saturates. Deriving it from kNeverDuration keeps the rows
    // on both sides of the limit right if the constant changes.
    const std::uint64_t never_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(kNeverDuration).count());
    // One below the limit is still an exact duration; from the limit up the result is
    // kNeverDuration. Converted plainly, 2^63 ms would turn negative as a signed count, and its
    // nanoseconds would overflow 64 bits as well.
    const Case cases[] = {
        {0, milliseconds(0)},
        {30'000, milliseconds(30'000)},
        {never_ms - 1, milliseconds(never_ms - 1)},
        {never_ms, kNeverDuration},
        {std::uint64_t{1} << 63, kNeverDuration},
        {std::numeric_limits<std::uint64_t>::max(), kNeverDuration},
    };
    for (const Case& c : cases)
        EXPECT_EQ(option_duration_ms(c.ms), c.expected) << c.ms;
    // Still far from overflowing when added to a clock reading.
    EXPECT_GT(std::chrono::steady_clock::now().time_since_epoch(), -kNeverDuration);
}

TEST(OptionDurations, AHugeConnectDelayWaitsInsteadOfStartingAtOnce) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-prep-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The fingerprint and token files need readable contents, 64 hex digits each, for the
    // preparation to get as far as the delay.
    std::ofstream(dir / "fp") << std::string(64, 'a');
    std::ofstream(dir / "token") << std::string(64, 'b');
    // As signed numbers these two would be the lowest value and -1. A sleep for a negative time
    // returns at once, which is the failure this test guards against.
    for (std::uint64_t delay : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        Args args;
        args.connect = parse_socket_addr("127.0.0.1:1");
        args.server_fingerprint = dir / "fp";
        args.join_token_file = dir / "token";
        args.scene = "walk";
        args.connect_delay_ms = delay;
        // The same value goes through the session time-out, so one run checks both options.
        args.timeout_ms = delay;
        std::vector<std::chrono::milliseconds> slept;
        PrepareHooks hooks = clock_at(1);
        // Recording replaces the wait, which would otherwise outlast any test run. The lambda
        // holds a reference to slept, so both live in the same loop pass.
        hooks.sleep = [&](std::chrono::milliseconds ms) { slept.push_back(ms); };
        auto launch = prepare_headless(args, hooks);
        ASSERT_TRUE(launch.has_value()) << launch.error().message();
        ASSERT_EQ(slept.size(), 1u);
        // The hook takes milliseconds, so the expected value is kNeverDuration cut down to whole
        // milliseconds; the deadline below keeps its full precision.
        EXPECT_EQ(slept[0], std::chrono::duration_cast<std::chrono::milliseconds>(kNeverDuration)) << delay;
        EXPECT_EQ(launch->settings.session_deadline, kNeverDuration) << delay;
    }
    std::filesystem::remove_all(dir);
}

TEST(ScriptedCuts, RequestIdsAnchorsAndTools) {
    // The second cut has the earlier tick on purpose: the result has to keep the order of the
    // input and not sort by tick.
    std::vector<CutSpec> cuts{{100, {0, -4, 12}, 3, CutTarget::Terrain}, {5, {1, 2, 3}, 0, CutTarget::Body}};
    auto built = build_scripted_cuts(cuts, request_id_base(1), ScriptTool::PlaceWood);
    ASSERT_EQ(built.size(), 2u);
    // This is 2^40 + 1, and index 0 starts at 1 further down, so these two client indexes are 2^40
    // ids apart. Within a client the ids count up by one per cut.
    EXPECT_EQ(built[0].action.request_id, 1099511627777u);
    EXPECT_EQ(built[1].action.request_id, 1099511627778u);
    // The anchor is the middle of the cell in 1/256 steps: cell -4 gives -1024 + 128 = -896, and
    // cell 12 gives 3072 + 128 = 3200.
    EXPECT_EQ(built[0].action.aim_q8, (std::array<std::int64_t, 3>{128, -4 * 256 + 128, 12 * 256 + 128}));
    // The radius uses the same scale without the half-cell offset: 3 * 256 = 768.
    EXPECT_EQ(built[0].action.radius_q8, 768);
    EXPECT_EQ(built[0].action.tool, 2);
    // Placement is 1 for a tool that places material and 0 for digging, as the dig case below
    // shows.
    EXPECT_EQ(built[0].action.placement, 1);
    // The sequence is the position in the list, counted from 0.
    EXPECT_EQ(built[1].action.sequence, 1u);
    EXPECT_EQ(built[1].tick, 5u);
    EXPECT_EQ(built[1].target, CutTarget::Body);
    auto dig = build_scripted_cuts(cuts, request_id_base(0), ScriptTool::Dig);
    EXPECT_EQ(dig[0].action.request_id, 1u);
    EXPECT_EQ(dig[0].action.placement, 0);
    // The largest accepted index stays clear of the simulation-id bit.
    EXPECT_EQ(request_id_base(kClientIndexLimit - 1) & (std::uint64_t{1} << 62), 0u);
    // The extreme accepted cells still give an in-range anchor.
    auto edge = build_scripted_cuts({{0, {kMinCutCell, kMaxCutCell, 0}, 256, CutTarget::Terrain}}, 1, ScriptTool::Dig);
    // The lowest cell, -2^55, times 256 is exactly the lowest 64-bit value, and the offset moves
    // it up by 128. The highest ends at 2^63 - 128, which is the maximum less 127.
    EXPECT_EQ(edge[0].action.aim_q8[0], std::numeric_limits<std::int64_t>::min() + 128);
    EXPECT_EQ(edge[0].action.aim_q8[1], std::numeric_limits<std::int64_t>::max() - 127);
    EXPECT_EQ(edge[0].action.radius_q8, 65536);
}

TEST(MovementAndResets, KeepOrder) {
    // The second leg starts before the first; building has to leave the order as given. The first
    // leg's view direction follows its movement.
    auto legs = build_movement_legs({{10, 20, {1, 0, 0}, 1}, {0, 5, {0, 0, -1}, 0}});
    ASSERT_EQ(legs.size(), 2u);
    EXPECT_EQ(legs[0].view_dir, (std::array<float, 3>{1, 0, 0}));
    EXPECT_EQ(legs[1].movement[2], -1.0f);
    // The repeated tick 50 stays as two resets, and none is marked as requested yet.
    auto resets = build_admin_resets({100, 50, 50});
    ASSERT_EQ(resets.size(), 3u);
    EXPECT_EQ(resets[1].tick, 50u);
    EXPECT_FALSE(resets[0].requested);
}

TEST(Residency, Rules) {
    struct Case {
        float view;
        std::int64_t radius;
    };
    // The rows fit view / 8 rounded up, plus one, held between 10 and 16: for 73, 9.125 goes up to
    // 10 and gives 11; for 16 the sum is 3, raised to 10. NaN has to land on the lower limit and
    // 1e30 on the upper, so neither may reach an integer conversion unchecked.
    for (auto c : {Case{16, 10}, Case{72, 10}, Case{73, 11}, Case{96, 13}, Case{120, 16},
                   Case{std::numeric_limits<float>::quiet_NaN(), 10}, Case{1e30f, 16}})
        EXPECT_EQ(streamed_radius_bricks(c.view), c.radius) << c.view;

    Args args;
    // Without a residency or streaming option there is no residency at all, which differs from one
    // with default limits.
    EXPECT_FALSE(residency_for(args));
    args.stream_regions = true;
    auto streamed = residency_for(args);
    ASSERT_TRUE(streamed);
    // Streaming alone brings its own defaults: 16384 bricks, a radius of 13, which the table above
    // gives for a view of 96, and a dense cap of 2^30 bytes.
    EXPECT_EQ(streamed->budget_bricks, 16384u);
    EXPECT_EQ(streamed->radius_bricks, 13);
    EXPECT_EQ(streamed->dense_byte_cap, 1073741824u);
    EXPECT_TRUE(streamed->stream_regions);

    Args budget;
    budget.residency_budget_bricks = 500;
    budget.residency_radius_bricks = -3;
    auto plain = residency_for(budget);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->budget_bricks, 500u);
    // An explicit radius is passed on as it is, even a negative one, without the limits applied to
    // the streamed radius.
    EXPECT_EQ(plain->radius_bricks, -3);
    // With no byte budget given, the largest 64-bit value stands for "no cap".
    EXPECT_EQ(plain->dense_byte_cap, std::numeric_limits<std::uint64_t>::max());
    budget.residency_budget_dense_bytes = 4096;
    budget.defer_catalogue = true;
    EXPECT_EQ(residency_for(budget)->dense_byte_cap, 4096u);
    EXPECT_TRUE(residency_for(budget)->defer_catalogue);
}

TEST(Scenes, NamesAndAliases) {
    // These numbers are pinned because the name is turned into a plain integer; bridge-cut alone
    // is tested with a second spelling.
    EXPECT_EQ(scene_from_name("bridge-cut"), 0);
    EXPECT_EQ(scene_from_name("bridgecut"), 0);
    EXPECT_EQ(scene_from_name("cross-brick-bridge"), 1);
    EXPECT_EQ(scene_from_name("oversized-split"), 2);
    EXPECT_EQ(scene_from_name("giant-split"), 3);
    EXPECT_EQ(scene_from_name("separated-regions"), 4);
    EXPECT_EQ(scene_from_name("separated-regions-far"), 5);
    EXPECT_EQ(scene_from_name("player-movement"), 6);
    EXPECT_EQ(scene_from_name("g1-full-envelope"), 7);
    // Scene names are matched exactly, so other capitals give kUnknownScene, as does an empty
    // name.
    EXPECT_EQ(scene_from_name("Bridge-Cut"), kUnknownScene);
    EXPECT_EQ(scene_from_name(""), kUnknownScene);
}

TEST(Lighting, PresetsParseAndRows) {
    // Unlike scene names, presets ignore case and surrounding white space.
    EXPECT_EQ(parse_lighting_preset("NIGHT"), LightingPreset::Night);
    EXPECT_EQ(parse_lighting_preset("  Sunset\t"), LightingPreset::Sunset);
    EXPECT_FALSE(parse_lighting_preset("dusk"));
    auto night = preset_lighting(LightingPreset::Night);
    // At night the sun keeps an intensity of 0.7 and is turned off by sun_enabled, so the
    // intensity alone does not tell whether it shines.
    EXPECT_EQ(night.sun_intensity, 0.7f);
    EXPECT_EQ(night.sun_enabled, 0.0f);
    EXPECT_EQ(night.moon_intensity, 0.08f);
    EXPECT_EQ(night.horizon_srgb, (std::array<std::uint8_t, 3>{8, 12, 31}));
    auto day = preset_lighting(LightingPreset::Daylight);
    // Daylight fills in the moon's values too; they are not left at zero.
    EXPECT_EQ(day.moon_direction, (std::array<float, 3>{0, -1, 0}));
    EXPECT_EQ(day.moon_phase, 0.5f);
    EXPECT_EQ(day.moon_visibility, 0.16f);
    EXPECT_EQ(preset_lighting(LightingPreset::Overcast).sun_angular_diameter_deg, 6.0f);
}

TEST(JoinTokenFile, ParsesTrimmedHexInEitherCase) {
    // The token is exactly 64 hex digits, 32 bytes, once the white space around it is gone. The
    // last case has the right length and fails on its "g".
    std::string upper(64, 'A');
    EXPECT_TRUE(parse_join_token(upper + "\n"));
    EXPECT_TRUE(parse_join_token("  " + std::string(64, 'f')));
    EXPECT_FALSE(parse_join_token(std::string(63, 'a')));
    EXPECT_FALSE(parse_join_token(std::string(65, 'a')));
    EXPECT_FALSE(parse_join_token(std::string(63, 'a') + "g"));
}

TEST(ClientContent, ItemIconsAre160PixelPngs) {
    for (std::uint16_t item = 1; item <= 6; ++item) {
        auto png = item_icon(item);
        ASSERT_TRUE(png) << item;
        // libpng's simplified reader needs a zeroed struct with the version set before the first
        // call. That call reads only the header, which is enough for the size.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size())) << item;
        EXPECT_EQ(image.width, 160u);
        EXPECT_EQ(image.height, 160u);
        // Set after the header read, which stores the file's own format here, and before the
        // buffer is sized from it. RGBA makes 160 * 160 * 4 = 102400 bytes.
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
        // Transparent corners around an opaque picture.
        EXPECT_EQ(pixels[3], 0) << item;
        std::size_t opaque = 0;
        // Starts at the first alpha byte and steps one pixel at a time. More than 1000 of the
        // 25600 pixels have to be fully opaque, so a blank icon fails.
        for (std::size_t i = 3; i < pixels.size(); i += 4)
            opaque += pixels[i] == 255;
        EXPECT_GT(opaque, 1000u) << item;
    }
    // Guards against one picture being handed out for different items.
    EXPECT_NE(*item_icon(1), *item_icon(2));
    EXPECT_FALSE(item_icon(7));
    EXPECT_FALSE(item_icon(0));
}

// The example's door, six cells by ten of its own palette's door materials, is found by the prompt
// from a metre in front, opens by the swing plan, and then reads as open.
TEST(ClientContent, DoorPromptOpensAndClosesTheExamplesDoor) {
    const auto palette = brimlet::game::brimlet_palette();
    // The door's material ids and the palette are defined apart from each other; comparing by name
    // catches a renumbering in one of them.
    for (const auto& [id, name] : {std::pair<std::uint16_t, const char*>{kBrimletDoor.closed_material,
                                                                           "door.hinge.closed"},
                                   {kBrimletDoor.open_material, "door.hinge.open"},
                                   {kBrimletDoor.panel_material, "door.panel"}}) {
        ASSERT_NE(palette.get(id), nullptr) << name;
        EXPECT_EQ(palette.get(id)->name, name);
    }
    namespace qv = quarn_voxel;
    const quarn_core::VolumeId terrain{1};
    qv::Volume volume(terrain, std::nullopt, 0);
    // The brick of air has to exist before the edit plan can write the door's cells into it.
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    qv::EditPlan plan(terrain);
    // Sixty cells at z = 16, with x from 8 to 13 and y from 4 to 13. The lowest corner at x = 8 is
    // the closed hinge, and the other 59 are panel.
    for (std::int64_t y = 4; y < 14; ++y)
        for (std::int64_t x = 8; x < 14; ++x)
            plan.push({{x, y, 16}, x == 8 && y == 4 ? kBrimletDoor.closed_material : kBrimletDoor.panel_material});
    ASSERT_TRUE(volume.apply_edit_plan(plan).has_value());
    auto replica = quarn_replica::Replica::from_fixture(std::move(volume));

    const std::array<double, 3> eye{2.75, 2.2, 3.0};
    const auto closed = quarn_client::window::interaction_prompt(replica, nullptr, kBrimletDoor, eye);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->text, "E  Open");
    // The anchor is the middle of the door with cells of 0.25: x is 11 * 0.25 = 2.75, y is 9 *
    // 0.25 = 2.25, and z is 16.5 * 0.25 = 4.125.
    EXPECT_EQ(closed->anchor, (std::array<double, 3>{2.75, 2.25, 4.125}));

    // The local volume was moved into the replica, so the terrain is read back from there.
    const auto* terrain_volume = replica.terrain_volume();
    ASSERT_NE(terrain_volume, nullptr);
    const auto panel = qv::query::door_panel_at(*terrain_volume, {8, 4, 16}, kBrimletDoor);
    ASSERT_TRUE(panel);
    // The swing is only a plan of edits and changes nothing until it is applied.
    auto swung = qv::query::door_swing(*panel, *terrain_volume);
    ASSERT_TRUE(swung.has_value()) << qv::query::to_string(swung.error());
    // The replica gives read-only access, so the plan goes onto a copy, which then becomes a
    // second replica.
    qv::Volume opened = *terrain_volume;
    ASSERT_TRUE(opened.apply_edit_plan(*swung).has_value());
    auto after = quarn_replica::Replica::from_fixture(std::move(opened));
    // The eye has not moved, so a different text can come only from the door's new state.
    const auto open = quarn_client::window::interaction_prompt(after, nullptr, kBrimletDoor, eye);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->text, "E  Close");
}

TEST(ClientContent, PackCatalogue) {
    EXPECT_FALSE(item_name(0));
    EXPECT_FALSE(item_name(11));
    EXPECT_EQ(item_name(4), "Stone block");
    EXPECT_EQ(item_name(10), "Note");
    // Tool numbers are not item numbers: item 7 gives tool 6 and item 8 gives tool 7, while item 1
    // is no tool.
    EXPECT_EQ(tool_for_item(7), 6);
    EXPECT_EQ(tool_for_item(8), 7);
    EXPECT_FALSE(tool_for_item(1));
    EXPECT_EQ(kCatalogVersion, 2u);
    auto books = brimlet_blueprints();
    ASSERT_EQ(books.size(), 4u);
    // Recipe ids start at 1, so the blueprint at index i has the id i + 1; id 0 is refused by
    // parse_craft.
    for (std::uint16_t i = 0; i < 4; ++i)
        EXPECT_EQ(books[i].recipe_id, i + 1);
    EXPECT_EQ(books[0].output.count, 4u);
    EXPECT_EQ(books[0].output.item, 2u);
    EXPECT_EQ(books[0].view, BlueprintView::Side);
    EXPECT_EQ(books[1].slots.size(), 4u);
    const auto& fire = books[3].slots;
    ASSERT_EQ(fire.size(), 12u);
    EXPECT_EQ(fire[0].item, 3);
    EXPECT_NEAR(fire[0].at[0], 0.84f, 1e-6);
    EXPECT_NEAR(fire[0].at[1], 0.5f, 1e-6);
    EXPECT_EQ(fire[6].item, 5);
    // This fits a point 0.1 from the centre (0.5, 0.5) at 30 degrees: 0.1 * cos 30 is about 0.0866
    // and 0.1 * sin 30 is 0.05. The expected value is rounded, hence the wider tolerance than for
    // slot 0.
    EXPECT_NEAR(fire[6].at[0], 0.5866f, 1e-4);
    EXPECT_NEAR(fire[6].at[1], 0.55f, 1e-4);
    EXPECT_EQ(fire[6].size, 0.15f);
    ScenarioHud hud;
    // A new HUD starts at the lowest 32-bit integer, so it cannot be mistaken for a heading of 0.
    EXPECT_EQ(hud.heading_tenths.load(), -2147483648);
}

} // namespace
