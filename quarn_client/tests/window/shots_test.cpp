/*
 * Checks the text language of a screenshot tour and the function that writes its images. Single
 * steps are parsed into a variant or an error that quotes the step, and a tour is a
 * semicolon-separated list of such steps. The grammar tests are tables of text and expected
 * result, so a new step form needs a row for what it accepts and one for what it rejects. The
 * saver tests write real files to a temporary folder, then read them back with libpng and compare
 * the captured stderr text.
 */
#include <quarn_client/window/tour/shots.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include <png.h>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;
using qw::ShotStep;
using quarn_protocol::SnowIntensity;
using quarn_protocol::WeatherKind;

namespace {

// The step as the parser gives it, or its error text.
std::string shots_result(std::string_view step) {
    // Success and failure both become text, so the error table can compare a step that
    // unexpectedly parses without touching a missing error; the mismatch then prints the parsed
    // step.
    auto parsed = ShotStep::parse(step);
    return parsed ? parsed->debug() : "error: " + parsed.error().message();
}

} // namespace

TEST(Shots, StepGrammar) {
    // The rows also fix the defaults and tolerances. A move's optional fourth number means sprint
    // when it is not zero, so -2 turns it on. Plain snow means medium, and weather:auto carries
    // neither kind nor intensity. Camera fields may have blanks and tabs around them, and a wait
    // may be negative.
    const std::vector<std::pair<const char*, ShotStep>> cases = {
        {"walk", {ShotStep::Walk{}}},
        {"menu", {ShotStep::Menu{}}},
        {"play", {ShotStep::Play{}}},
        {"report", {ShotStep::Report{}}},
        {"reset", {ShotStep::Reset{}}},
        {"move:2.5,0,-1", {ShotStep::Move{2.5f, {0, 0, -1}, false}}},
        {"move:120,1,1,1", {ShotStep::Move{120, {1, 0, 1}, true}}},
        {"move:1,+0.5,-0.5,0", {ShotStep::Move{1, {0.5f, 0, -0.5f}, false}}},
        {"move:1e-3,0,0,-2", {ShotStep::Move{0.001f, {0, 0, 0}, true}}},
        {"wait:1.5", {ShotStep::Wait{1.5f}}},
        {"wait:-3", {ShotStep::Wait{-3}}},
        {"view:shaded", {ShotStep::View{quarn_render::RenderView::Shaded}}},
        {"view:shadow_cascades", {ShotStep::View{quarn_render::RenderView::ShadowCascades}}},
        {"view:sky_visibility", {ShotStep::View{quarn_render::RenderView::SkyVisibility}}},
        {"weather:clear", {ShotStep::Weather{WeatherKind::Clear, std::nullopt}}},
        {"weather:wind", {ShotStep::Weather{WeatherKind::HighWind, std::nullopt}}},
        {"weather:blizzard", {ShotStep::Weather{WeatherKind::Blizzard, std::nullopt}}},
        {"weather:snow", {ShotStep::Weather{WeatherKind::Snow, SnowIntensity::Medium}}},
        {"weather:snow-light", {ShotStep::Weather{WeatherKind::Snow, SnowIntensity::Light}}},
        {"weather:snow-heavy", {ShotStep::Weather{WeatherKind::Snow, SnowIntensity::Heavy}}},
        {"weather:auto", {ShotStep::Weather{}}},
        {"season:spring", {ShotStep::Season{0}}},
        {"season:winter", {ShotStep::Season{3}}},
        {"sky:on", {ShotStep::Skylight{true}}},
        {"sky:off", {ShotStep::Skylight{false}}},
        {"bounce:on", {ShotStep::Bounce{true}}},
        {"third:off", {ShotStep::ThirdPerson{false}}},
        {"lighting:HIGH", {ShotStep::Lighting{quarn_render::LightingQuality::High}}},
        {"lighting: off", {ShotStep::Lighting{quarn_render::LightingQuality::Off}}},
        {"env:Sunset", {ShotStep::Environment{quarn_render::LightingPreset::Sunset}}},
        {"1,2,3,90,-10", {ShotStep::Camera{{1, 2, 3}, 90, -10}}},
        {" 1 , 2 ,\t3, 90 ,-10 ", {ShotStep::Camera{{1, 2, 3}, 90, -10}}},
        {"-1e2,inf,nan,0,0", {ShotStep::Camera{{-100, std::numeric_limits<float>::infinity(), 0}, 0, 0}}},
    };
    for (const auto& [text, expected] : cases) {
        auto parsed = ShotStep::parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
        // NaN never equals itself, so comparing whole steps would fail even for a correct parse.
        // This row is checked by field instead, and the 0 in its expected eye is only a filler.
        if (text == std::string_view("-1e2,inf,nan,0,0")) {
            const auto& camera = std::get<ShotStep::Camera>(parsed->value);
            EXPECT_EQ(camera.eye[1], std::numeric_limits<float>::infinity());
            EXPECT_TRUE(std::isnan(camera.eye[2]));
            continue;
        }
        EXPECT_EQ(*parsed, expected) << text << " gave " << parsed->debug();
        // The tag has to equal the variant index, so reordering the variant's alternatives changes
        // the tags too.
        EXPECT_EQ(parsed->tag(), expected.value.index()) << text;
    }
}

TEST(Shots, StepErrors) {
    // Move errors come in two stages. A field that is no number, such as 0x1 or one with a leading
    // blank, gives the short message; numbers that parse but have the wrong count or range give
    // the long one. That is why inf and nan land in the second group. Zero seconds is refused
    // while 120 is accepted. The camera form splits the same way: 1,2,3,4 is told which fields it
    // needs, but 1,2,,4,5 is simply bad.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"move:1, 0,0", "bad move `move:1, 0,0`"},
        {"move:1,0x1,0", "bad move `move:1,0x1,0`"},
        {"move:1,+-1,0", "bad move `move:1,+-1,0`"},
        {"move:", "bad move `move:`"},
        {"move:0,0,0", "move needs seconds (0..120), x and z (-1..1): `move:0,0,0`"},
        {"move:121,0,0", "move needs seconds (0..120), x and z (-1..1): `move:121,0,0`"},
        {"move:inf,0,0", "move needs seconds (0..120), x and z (-1..1): `move:inf,0,0`"},
        {"move:nan,0,0", "move needs seconds (0..120), x and z (-1..1): `move:nan,0,0`"},
        {"move:1,1.5,0", "move needs seconds (0..120), x and z (-1..1): `move:1,1.5,0`"},
        {"move:1,0,nan", "move needs seconds (0..120), x and z (-1..1): `move:1,0,nan`"},
        {"move:1,0", "move needs seconds (0..120), x and z (-1..1): `move:1,0`"},
        {"move:1,0,0,1,1", "move needs seconds (0..120), x and z (-1..1): `move:1,0,0,1,1`"},
        {"wait: 1", "bad wait `wait: 1`"},
        {"wait:1s", "bad wait `wait:1s`"},
        {"view:Shaded", "unknown view `view:Shaded`"},
        {"weather:Snow", "unknown weather `weather:Snow`"},
        {"weather:", "unknown weather `weather:`"},
        {"season:fall", "unknown season `season:fall`"},
        {"lighting:ultra", "unknown lighting quality `lighting:ultra`"},
        {"env:dusk", "unknown environment `env:dusk`"},
        {"sky:yes", "bad camera shot `sky:yes`"},
        {"third:", "bad camera shot `third:`"},
        {"Walk", "bad camera shot `Walk`"},
        {"1,2,3,4", "camera shot `1,2,3,4` needs x,y,z,yaw,pitch"},
        {"1,2,3,4,5,6", "camera shot `1,2,3,4,5,6` needs x,y,z,yaw,pitch"},
        {"1,2,,4,5", "bad camera shot `1,2,,4,5`"},
        // The player's verbs are no steps: each falls through to the camera form.
        {"pack", "bad camera shot `pack`"},
        {"book", "bad camera shot `book`"},
        {"click", "bad camera shot `click`"},
        {"torch", "bad camera shot `torch`"},
        {"pick:7", "bad camera shot `pick:7`"},
        {"craft:3", "bad camera shot `craft:3`"},
        {"look:215,-50", "bad camera shot `look:215,-50`"},
        {"look:1,2,3,4,5", "bad camera shot `look:1,2,3,4,5`"},
        {"Pack", "bad camera shot `Pack`"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(shots_result(text), std::string("error: ") + error) << text;
}

TEST(Shots, NumbersAreDecimalWithOneOptionalSign) {
    // An empty optional marks text that must be refused. Too large a number is not refused: 1e40
    // does not fit a float and becomes infinity. Blanks fail here, so the trimming that camera
    // fields get has to happen before this function.
    const std::vector<std::pair<const char*, std::optional<float>>> cases = {
        {"1", 1.0f},       {"+1", 1.0f},   {"-0.5", -0.5f},     {".5", 0.5f},       {"5.", 5.0f},
        {"1e3", 1000.0f},  {"1E-1", 0.1f}, {"1e40", std::numeric_limits<float>::infinity()},
        {"-infinity", -std::numeric_limits<float>::infinity()}, {"Inf", std::numeric_limits<float>::infinity()},
        {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
        {"0x10", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e", std::nullopt},
        {"nan(1)", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(qw::parse_tour_number(text), value) << '"' << text << '"';
    // NaN is kept out of the table because an equality check on it would fail even when the parse
    // is right.
    EXPECT_TRUE(std::isnan(*qw::parse_tour_number("NaN")));
    EXPECT_TRUE(std::isnan(*qw::parse_tour_number("+nan")));
}

TEST(Shots, TourSplitsTrimsSkipsAndStopsAtTheFirstError) {
    // The separators yield six pieces, of which three are blank and skipped. The ideographic space
    // U+3000 is trimmed like the ASCII blanks around it, so the trimming must know Unicode white
    // space.
    auto tour = qw::parse_tour(" walk ;; \u3000menu\t; ;wait:2;");
    ASSERT_TRUE(tour) << tour.error().message();
    ASSERT_EQ(tour->size(), 3u);
    EXPECT_EQ((*tour)[0], ShotStep{ShotStep::Walk{}});
    EXPECT_EQ((*tour)[1], ShotStep{ShotStep::Menu{}});
    EXPECT_EQ((*tour)[2], ShotStep{ShotStep::Wait{2}});
    // Both fly and wait:x are invalid, but only the first in order is reported. The valid walk
    // before it is not returned either, as the result is an error.
    EXPECT_EQ(qw::parse_tour("walk;fly;wait:x").error(),
              (qw::ShotStepError{qw::ShotStepError::Kind::BadCamera, "fly"}));
    EXPECT_EQ(qw::parse_tour("  ;  ").value().size(), 0u);
    // The extra parentheses are needed because the preprocessor splits macro arguments at commas
    // inside braces.
    EXPECT_EQ((ShotStep{ShotStep::Move{2, {0, 0, 1}, true}}.debug()),
              "Move { seconds: 2, movement: [0, 0, 1], sprint: true }");
    EXPECT_EQ((ShotStep{ShotStep::Weather{WeatherKind::Snow, SnowIntensity::Heavy}}.debug()),
              "Weather(Some(Snow), Some(Heavy))");
    EXPECT_EQ((ShotStep{ShotStep::Camera{{1, 2.5f, 3}, 90, -10}}.debug()),
              "Camera { eye: [1, 2.5, 3], yaw_deg: 90, pitch_deg: -10 }");
}

namespace {

// Gives each test its own path, built from the test name and process id so that parallel runs do
// not share files.
class ShotsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 (std::string("quarn-shots-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                  std::to_string(::getpid()));
        // Removes what an earlier process with the same id may have left. The folder is not
        // created here, so a save into it also proves that missing parent folders are made.
        std::filesystem::remove_all(folder);
    }
    // GoogleTest runs this even after a fatal assertion in the test body, so a failed test leaves
    // no files behind.
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

// The file decoded by libpng as 8-bit RGBA rows, top first; empty when it is no such PNG.
std::vector<std::uint8_t> shots_decode(const std::filesystem::path& path, std::uint32_t& w, std::uint32_t& h) {
    png_image image{};
    // The simplified libpng API needs a zeroed structure with its version set before the first
    // call; otherwise the read is refused.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    // The format must be set between the two read calls. It makes libpng convert to four bytes a
    // pixel, and the size macro below depends on it: a 3 by 2 image needs 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    // A row stride of 0 selects tightly packed rows, top first. No background colour is needed
    // because alpha is kept.
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr))
        return {};
    // The size is written only after a full decode, so a caller that starts with zeros still sees
    // zeros on failure.
    w = image.width;
    h = image.height;
    return out;
}

} // namespace

TEST_F(ShotsFolder, SaverWritesTheImageIntoANewFolderOrRefusesAShortBuffer) {
    // Unequal sides let a swap of width and height show up.
    constexpr std::uint32_t kW = 3, kH = 2;
    std::vector<std::uint8_t> rgba(kW * kH * 4);
    // Multiplying by an odd number modulo 256 gives 24 distinct bytes, from 11 and 48 onwards, so
    // a swapped channel, flipped row or altered alpha breaks the comparison.
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto path = folder / "tour" / "shot-01.png";

    ::testing::internal::CaptureStderr();
    qw::screenshot_saver(path, rgba, kW, kH);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarn-interactive: screenshot saved to " + path.string() + "\n");
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(shots_decode(path, w, h), rgba);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);

    const auto short_path = folder / "short" / "shot-02.png";
    ::testing::internal::CaptureStderr();
    // One byte is missing, 23 instead of 24. The size check has to come before the file is opened,
    // since no file may exist afterwards.
    qw::screenshot_saver(short_path, std::vector<std::uint8_t>(rgba.begin(), rgba.end() - 1), kW, kH);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarn-interactive: screenshot buffer had the wrong size\n");
    EXPECT_FALSE(std::filesystem::exists(short_path));

    // A size whose byte count overflows is the same wrong size, not a small allocation.
    ::testing::internal::CaptureStderr();
    // In 32-bit arithmetic the byte count would wrap to 4, and even 64 bits cannot hold the true
    // product. The size must therefore be checked for overflow before it is compared with the
    // buffer.
    qw::screenshot_saver(folder / "huge.png", rgba, 0xFFFF'FFFFu, 0xFFFF'FFFFu);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarn-interactive: screenshot buffer had the wrong size\n");

    // A folder in the way of the file: the write's failure is reported with the path.
    std::filesystem::create_directories(folder / "taken.png");
    ::testing::internal::CaptureStderr();
    qw::screenshot_saver(folder / "taken.png", rgba, kW, kH);
    const std::string failed = ::testing::internal::GetCapturedStderr();
    // Only the start is compared because the reason after it may differ between systems.
    EXPECT_TRUE(failed.starts_with("quarn-interactive: screenshot " + (folder / "taken.png").string() + " failed: "))
        << failed;
}
