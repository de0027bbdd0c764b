// The screenshot tour against the world server, run by scripts/tour.sh with this build's
// programs: it exits 0 and leaves one picture per shot step in the test output, each a 1280 × 720
// RGBA image of the world (many colours, terrain at the centre), the admin menu's differing from
// the one before it. Against the living world (brimlet-server) the ground cover is built, the
// water reaches the renderer, and the pictures hold the sky above the ground and the lake.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <regex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_render/lighting.hpp>

#include "x_player.hpp"

namespace {

const std::filesystem::path kTourScript = BRIMLET_TOUR_SCRIPT;
const std::filesystem::path kTourBuild = BRIMLET_TOUR_BUILD;
const std::filesystem::path kTourOutput = BRIMLET_TOUR_OUTPUT;
constexpr std::size_t kTourShotSteps = 5;

struct TourPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool rgba_file = false;
    std::vector<std::uint8_t> rgba;

    std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const {
        const std::size_t i = (std::size_t{y} * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
};

TourPicture tour_read_png(const std::filesystem::path& path) {
    TourPicture p;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return p;
    p.rgba_file = (image.format & PNG_FORMAT_FLAG_COLOR) != 0 && (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_RGBA;
    p.width = image.width;
    p.height = image.height;
    p.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.rgba.data(), 0, nullptr))
        p.rgba.clear();
    return p;
}

bool tour_near(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 6)
            return false;
    return true;
}

// Holds a folder for one run at a time, so that the same test started by several processes does
// not clear another run's pictures.
class TourFolderLock {
public:
    explicit TourFolderLock(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        m_fd = ::open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            (void)::flock(m_fd, LOCK_EX);
    }
    ~TourFolderLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TourFolderLock(const TourFolderLock&) = delete;
    TourFolderLock& operator=(const TourFolderLock&) = delete;

private:
    int m_fd = -1;
};

struct TourRun {
    int status = -1;
    std::string log;
    std::string client_out;
    std::string client_err;
};

// The script with this build's programs, the pictures in `folder`; `env` is prepended as shell
// assignments, `steps` (when not empty) replaces the default tour.
TourRun tour_run(const std::filesystem::path& folder, const std::string& env, const std::string& steps = {},
                 const std::string& world = {}) {
    std::filesystem::create_directories(folder);
    std::string command = env + " QUARN_LOG=info QUARN_TOUR_BUILD='" + kTourBuild.string() + "' QUARN_TOUR_OUT='" +
                          folder.string() + "' '" + kTourScript.string() + "'";
    if (!world.empty())
        command += " --world " + world;
    if (!steps.empty())
        command += " '" + steps + "'";
    command += " > '" + (folder / "tour.log").string() + "' 2>&1";
    TourRun run;
    run.status = std::system(command.c_str());
    std::stringstream log, client, client_err;
    log << std::ifstream(folder / "tour.log").rdbuf();
    client << std::ifstream(folder / "run" / "client.out").rdbuf();
    client_err << std::ifstream(folder / "run" / "client.err").rdbuf();
    run.log = log.str();
    run.client_out = client.str();
    run.client_err = client_err.str();
    return run;
}

TEST(TourAcceptance, TheDefaultTourWritesPicturesOfTheWorld) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const TourFolderLock held(kTourOutput);
    const TourRun run = tour_run(kTourOutput, "ALSOFT_DRIVERS=null");
    ASSERT_EQ(run.status, 0) << run.log;
    // The workers play on the null device; the content's cue table starts the cue worker.
    EXPECT_NE(run.client_out.find("audio workers started ambience=true weather=true cues=true footsteps=true"),
              std::string::npos)
        << run.client_out;
    // The client ended by itself after the last step: its last tour line is the menu step.
    EXPECT_NE(run.client_out.find("quarn-interactive: shot step Menu (next shot index 4)"), std::string::npos)
        << run.client_out;

    std::vector<TourPicture> shots;
    for (std::size_t i = 0;; ++i) {
        const auto path = kTourOutput / ("shot-0" + std::to_string(i) + ".png");
        if (!std::filesystem::exists(path))
            break;
        shots.push_back(tour_read_png(path));
    }
    ASSERT_EQ(shots.size(), kTourShotSteps) << run.log;

    std::vector<std::array<std::uint8_t, 3>> horizons;
    for (auto preset : {quarn_render::LightingPreset::Studio, quarn_render::LightingPreset::Daylight,
                        quarn_render::LightingPreset::Overcast, quarn_render::LightingPreset::Sunset,
                        quarn_render::LightingPreset::Night})
        horizons.push_back(quarn_render::preset_lighting(preset).horizon_srgb);
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const TourPicture& p = shots[i];
        ASSERT_EQ(p.width, 1280u) << i;
        ASSERT_EQ(p.height, 720u) << i;
        EXPECT_TRUE(p.rgba_file) << i;
        ASSERT_EQ(p.rgba.size(), std::size_t{1280} * 720 * 4) << i;
        std::set<std::uint32_t> colours;
        for (std::size_t k = 0; k < p.rgba.size(); k += 4)
            colours.insert(std::uint32_t{p.rgba[k]} << 16 | std::uint32_t{p.rgba[k + 1]} << 8 | p.rgba[k + 2]);
        EXPECT_GT(colours.size(), 100u) << "shot " << i;
        const auto centre = p.at(640, 360);
        for (const auto& h : horizons)
            EXPECT_FALSE(tour_near(centre, h)) << "shot " << i << " shows the horizon at its centre";
    }

    // The admin menu drawn over the same view: a visible share of the picture changes.
    const TourPicture& before = shots[shots.size() - 2];
    const TourPicture& menu = shots.back();
    std::size_t changed = 0;
    for (std::uint32_t y = 0; y < menu.height; ++y)
        for (std::uint32_t x = 0; x < menu.width; ++x)
            if (!tour_near(before.at(x, y), menu.at(x, y)))
                ++changed;
    EXPECT_GT(changed, std::size_t{1280} * 720 / 200)
        << changed << " pixels differ: the admin menu is not drawn over the view, or changes too little of it";
}

// With audio switched off no worker starts and the tour runs the same.
TEST(TourAcceptance, WithoutAudioTheTourRunsTheSame) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const auto folder = kTourOutput.parent_path() / "tour-silent";
    const TourFolderLock held(folder);
    const TourRun run = tour_run(folder, "QUARN_AUDIO=0", "2.75,1.5,5,0,-5");
    ASSERT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.client_out.find("audio workers started ambience=false weather=false cues=false footsteps=false "
                                  "breathing=false"),
              std::string::npos)
        << run.client_out;
    const TourPicture shot = tour_read_png(folder / "shot-00.png");
    EXPECT_EQ(shot.width, 1280u);
    EXPECT_FALSE(std::filesystem::exists(folder / "shot-01.png"));
}

// The tour script run in the background while the test plays in its window; a test that stops
// early ends the script's whole process group, the client and the server with it.
class TourInBackground {
public:
    explicit TourInBackground(const std::string& command) {
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~TourInBackground() {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    TourInBackground(const TourInBackground&) = delete;
    TourInBackground& operator=(const TourInBackground&) = delete;

    /// The script's exit status once it ended within `limit`.
    std::optional<int> wait(std::chrono::seconds limit) { return brimlet_client::testing::x_player_wait_exit(m_pid, limit); }

private:
    pid_t m_pid = -1;
};

// Whether the process's environment holds exactly `entry` ("NAME=value").
bool tour_environment_holds(pid_t pid, const std::string& entry) {
    const std::string text = brimlet_client::testing::x_player_read("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        if (text.compare(at, end - at, entry) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// What changed from one picture to the next, compared on every second pixel of every second row:
// the middle sixteenth of the picture and the rest.
struct TourChange {
    double centre = 0, rest = 0;               ///< shares of changed pixels
    double flame_before = 0, flame_after = 0;  ///< shares of flame-coloured pixels at the centre
    double rest_light = 0;                     ///< the rest's mean brightness after over before
};

TourChange tour_change(const TourPicture& before, const TourPicture& after) {
    TourChange c;
    const std::uint32_t w = before.width, h = before.height;
    if (w == 0 || before.rgba.size() != std::size_t{w} * h * 4 || after.width != w || after.rgba.size() != before.rgba.size())
        return c;
    const auto flame = [](const std::array<std::uint8_t, 3>& p) {
        return p[0] >= 220 && p[1] >= 150 && p[0] > p[2] + 60;
    };
    double light_before = 0, light_after = 0, centre = 0, rest = 0;
    for (std::uint32_t y = 0; y < h; y += 2)
        for (std::uint32_t x = 0; x < w; x += 2) {
            const auto a = before.at(x, y), b = after.at(x, y);
            const bool middle = 8 * x >= 3 * w && 8 * x < 5 * w && 8 * y >= 3 * h && 8 * y < 5 * h;
            // A cell that comes or goes changes its pixels by far more than the light's drift.
            const bool changed = std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 48;
            if (middle) {
                ++centre;
                c.centre += changed;
                c.flame_before += flame(a);
                c.flame_after += flame(b);
            } else {
                ++rest;
                c.rest += changed;
                light_before += a[0] + a[1] + a[2];
                light_after += b[0] + b[1] + b[2];
            }
        }
    c.centre /= std::max(centre, 1.0);
    c.rest /= std::max(rest, 1.0);
    c.flame_before /= std::max(centre, 1.0);
    c.flame_after /= std::max(centre, 1.0);
    c.rest_light = light_after / std::max(light_before, 1.0);
    return c;
}

// The living world (the tour's seed 9, with its lake beside the spawn): its ground cover is built
// ("built N instances" with N above 0 in the vegetation trace), its water reaches the renderer
// (frames that upload water), and both shots, at the fixed sunset light, look over the lake from
// above the spawn with ground at their centre under an orange sky at their top. The tour then
// lands the player at the spawn looking at the ground and hands the window over; the test plays
// in it as a player, by keys and clicks sent over X: it picks the pack's shovel by a click on its
// cell, digs with a click, lights a torch in the hole with T, and takes a picture with the
// screenshot key before and after each. A picture taken while the pack still slides away or
// before the server's answer has come shows the verb not yet done: the player takes another, as
// one would look again, until the hole shows at the centre far more than anywhere else, and the
// flame burns there.
TEST(TourAcceptance, TheLivingWorldShowsPlantsAndWaterUnderTheSky) {
    using namespace std::chrono_literals;
    using brimlet_client::testing::x_player_count;
    using brimlet_client::testing::x_player_pixels_differing;
    using brimlet_client::testing::x_player_read;
    using brimlet_client::testing::x_player_until;
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    brimlet_client::testing::XPlayer x;
    ASSERT_TRUE(x.ready()) << "the display does not answer or has no XTest";
    const auto folder = kTourOutput.parent_path() / "tour-living";
    const TourFolderLock held(folder);
    std::filesystem::create_directories(folder / "run");
    std::filesystem::remove(folder / "run" / "client.out");
    std::filesystem::remove(folder / "run" / "client.err");
    const std::string steps = "env:sunset; wait:8; 32.1,55,32.1,0,-15; 32.1,62,32.1,30,-30; 32.1,54.5,32.1,160,-50; "
                              "walk; play";
    // A small window: lavapipe lights every pixel, and the pictures need no more.
    TourInBackground tour("QUARN_WINDOW_SIZE=640x360 QUARN_AUDIO=0 QUARN_VEGETATION_TRACE=1 QUARN_FRAME_CSV=1 QUARN_LOG=info QUARN_TOUR_TIMEOUT=580 "
                          "QUARN_TOUR_BUILD='" + kTourBuild.string() + "' QUARN_TOUR_OUT='" + folder.string() + "' '" +
                          kTourScript.string() + "' --world living '" + steps + "' > '" +
                          (folder / "tour.log").string() + "' 2>&1");
    const std::string out_path = (folder / "run" / "client.out").string();
    const std::string err_path = (folder / "run" / "client.err").string();
    const auto out = [&] { return x_player_read(out_path); };
    const auto err = [&] { return x_player_read(err_path); };

    pid_t client = -1;
    ASSERT_TRUE(x.find(
        [&](pid_t pid) {
            if (!tour_environment_holds(pid, "QUARN_TOUR_OUT=" + folder.string()))
                return false;
            client = pid;
            return true;
        },
        240s))
        << x_player_read((folder / "tour.log").string());
    std::error_code no_cwd;
    const std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(client) + "/cwd", no_cwd);
    x.to_corner();
    ASSERT_TRUE(x_player_until(300s, [&] { return out().find("capture tour complete") != std::string::npos; }))
        << out().substr(0, 4000);

    // Frames are counted by the window's periodic reports (at most two a second, each from a
    // frame); standing is two reports in a row with the same feet.
    static const std::regex kFeet("\\| feet \\(([-0-9., ]*)\\) m");
    const auto feet = [&] {
        const std::string text = err();
        std::vector<std::string> all;
        for (std::sregex_iterator it(text.begin(), text.end(), kFeet), end; it != end; ++it)
            all.push_back((*it)[1].str());
        return all;
    };
    const auto frames = [&](std::size_t n) {
        const std::size_t from = feet().size();
        return x_player_until(60s, [&] { return feet().size() >= from + n; });
    };
    ASSERT_TRUE(x_player_until(120s, [&] {
        const auto all = feet();
        return all.size() >= 2 && all[all.size() - 1] == all[all.size() - 2];
    })) << err().substr(0, 4000);

    // A picture by the screenshot key, once its writer has said where it went.
    int played = 0;
    static const std::regex kSaved("screenshot saved to (\\S*quarn-[0-9]+\\.png)");
    const auto picture = [&]() -> TourPicture {
        const std::size_t saved = x_player_count(err(), "screenshot saved to ");
        x.key(XK_F12);
        std::string path;
        x_player_until(60s, [&] {
            const std::string text = err();
            if (x_player_count(text, "screenshot saved to ") <= saved)
                return false;
            for (auto it = std::sregex_iterator(text.begin(), text.end(), kSaved); it != std::sregex_iterator(); ++it)
                path = (*it)[1].str();
            return !path.empty();
        });
        if (path.empty())
            return TourPicture{};
        const std::filesystem::path file = std::filesystem::path(path).is_absolute() ? std::filesystem::path(path) : cwd / path;
        // The last pictures stay beside the tour's for a look after a failure.
        TourPicture p = tour_read_png(file);
        std::error_code ignored;
        std::filesystem::rename(file, folder / ("played-" + std::to_string(played++ % 4) + ".png"), ignored);
        if (ignored)
            std::filesystem::remove(file, ignored);
        return p;
    };
    // Pictures until `done` holds of one, the verb sent again after every third as a player
    // would who sees nothing happen; the last picture's comparison.
    const auto until_seen = [&](const TourPicture& before, const std::function<void()>& verb,
                                const std::function<bool(const TourChange&)>& done) {
        TourChange last;
        verb();
        for (int shot = 1; shot <= 12; ++shot) {
            last = tour_change(before, picture());
            if (done(last))
                break;
            if (shot % 3 == 0)
                verb();
        }
        return last;
    };

    const TourPicture ground = picture();
    ASSERT_EQ(ground.width, 640u) << err().substr(0, 4000);
    ASSERT_EQ(ground.rgba.size(), std::size_t{640} * 360 * 4) << err().substr(0, 4000);

    // The shovel from the pack: Tab, which lets the pointer go once the pack is open, then a
    // click on its cell once a frame has drawn the pointer over it, then Tab again.
    bool opened = false;
    for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
        ASSERT_TRUE(x.capture()) << "the window did not take the pointer";
        x.key(XK_Tab);
        opened = x_player_until(20s, [&] { return !x.captured(); });
    }
    ASSERT_TRUE(opened) << "the pack did not open";
    ASSERT_TRUE(frames(4));
    // Item 7, the shovel, is the seventh stack of the pack at the join.
    const auto cell = quarn_client::window::hud::PackGeometry::at({640, 360}, 1.0f).cell(6);
    const int cx = static_cast<int>(cell.min.x + 0.5f * cell.size.x), cy = static_cast<int>(cell.min.y + 0.5f * cell.size.y);
    const auto point_at_cell = [&] {
        // Again when a window that opened meanwhile took the pointer away.
        for (int attempt = 0; attempt < 5; ++attempt) {
            x.point(cx, cy);
            if (!frames(2))
                return false;
            if (x.at(cx, cy))
                return true;
        }
        return false;
    };
    const auto cell_shown = [&] {
        return x.pixels(static_cast<int>(cell.min.x), static_cast<int>(cell.min.y), static_cast<int>(cell.size.x),
                        static_cast<int>(cell.size.y));
    };
    ASSERT_TRUE(point_at_cell());
    // The cell with the empty hands of the join, once two frames apart show it alike.
    std::vector<std::uint32_t> empty_hands = cell_shown(), before;
    ASSERT_TRUE(x_player_until(60s, [&] {
        before = std::move(empty_hands);
        frames(1);
        empty_hands = cell_shown();
        return !empty_hands.empty() && x_player_pixels_differing(before, empty_hands) == 0;
    })) << "the pack's cell does not settle";
    // A click takes the shovel in hand, which names it " (in hand)" in its cell, and a second
    // puts it back: clicked again only while the cell still shows the empty hands.
    const auto shovel_in_hand = [&] {
        return x_player_pixels_differing(cell_shown(), empty_hands) > empty_hands.size() / 50;
    };
    for (int pick = 0; pick < 4 && !shovel_in_hand(); ++pick) {
        ASSERT_TRUE(point_at_cell());
        x.click();
        x_player_until(20s, shovel_in_hand);
    }
    ASSERT_TRUE(shovel_in_hand()) << "the shovel did not come in hand";
    ASSERT_TRUE(frames(1));
    x.key(XK_Tab);

    // The hole changes the cells at the centre and, rain streaks aside, little else.
    const TourChange dug = until_seen(ground, [&] { EXPECT_TRUE(x.world_click()) << "the pointer was not taken back"; },
                                      [](const TourChange& c) { return c.centre > 0.02 && c.centre > 3.0 * c.rest; });
    EXPECT_GT(dug.centre, 0.02) << "the dug hole does not show at the picture's centre";
    EXPECT_GT(dug.centre, 3.0 * dug.rest) << "the dug hole: the centre changed " << dug.centre << ", the rest " << dug.rest;

    // The torch burns at the centre and lights the hole around it.
    const TourPicture hole = picture();
    const TourChange torch = until_seen(hole, [&] { EXPECT_TRUE(x.world_key(XK_t)) << "the pointer was not taken back"; }, [](const TourChange& c) {
        return c.flame_after > 0.01 && c.flame_after > 5.0 * c.flame_before;
    });
    EXPECT_GT(torch.flame_after, 0.01) << "no flame at the centre";
    EXPECT_GT(torch.flame_after, 5.0 * torch.flame_before) << "the flame was there before the torch";
    EXPECT_GT(torch.rest_light, 1.0) << "the torch does not light the ground around it";

    x.close();
    const auto status = tour.wait(120s);
    ASSERT_TRUE(status) << "the tour did not end after the window closed";
    const std::string log = x_player_read((folder / "tour.log").string());
    ASSERT_EQ(*status, 0) << log;
    const std::string client_err = err();

    std::size_t most_instances = 0;
    for (std::size_t at = client_err.find(" built "); at != std::string::npos; at = client_err.find(" built ", at + 1))
        most_instances = std::max<std::size_t>(most_instances, std::strtoull(client_err.c_str() + at + 7, nullptr, 10));
    EXPECT_GT(most_instances, 0u) << client_err.substr(0, 4000);

    // "quarn-frame-csv: time,handler,acquire,submit,water rects": some frame uploads water.
    std::size_t water_frames = 0;
    for (std::size_t at = client_err.find("quarn-frame-csv: "); at != std::string::npos;
         at = client_err.find("quarn-frame-csv: ", at + 1)) {
        const std::size_t end = client_err.find('\n', at);
        const std::size_t comma = client_err.rfind(',', end);
        if (comma != std::string::npos && comma > at && std::strtoull(client_err.c_str() + comma + 1, nullptr, 10) > 0)
            ++water_frames;
    }
    EXPECT_GT(water_frames, 0u) << "no frame drew the lake's water";

    const auto sunset = quarn_render::preset_lighting(quarn_render::LightingPreset::Sunset).horizon_srgb;
    for (const char* name : {"shot-00.png", "shot-01.png"}) {
        const TourPicture p = tour_read_png(folder / name);
        ASSERT_EQ(p.width, 640u) << name;
        ASSERT_EQ(p.rgba.size(), std::size_t{640} * 360 * 4) << name;
        EXPECT_FALSE(tour_near(p.at(320, 180), sunset)) << name << " shows the sky at its centre";
        // The top twentieth of the picture: mostly the evening sky, red above blue.
        std::size_t sky = 0;
        for (std::uint32_t y = 0; y < 18; ++y)
            for (std::uint32_t x = 0; x < 640; ++x) {
                const auto c = p.at(x, y);
                if (c[0] > c[2] + 40)
                    ++sky;
            }
        EXPECT_GT(sky, std::size_t{640} * 18 / 4) << name;
    }
    // The tour's four shots: two over the lake, the camera by the ground and the landing.
    EXPECT_TRUE(std::filesystem::exists(folder / "shot-03.png"));
    EXPECT_FALSE(std::filesystem::exists(folder / "shot-04.png"));
}

} // namespace
