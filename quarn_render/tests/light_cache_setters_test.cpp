// The light cache's inputs on the recording device: the lighting record and its relight thresholds,
// the quality level and the bounce switch, source installs and the moving occluders.
#include <quarn_render/light_cache.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/light_records.hpp>
#include <quarn_render/materials_buffer.hpp>

#include "record_bytes.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;
using testsupport::FakeComputePass;
using testsupport::FakeDevice;
using testsupport::FakeTextureWrite;
using testsupport::FakeWrite;

// `v` turned by `degrees` about an axis perpendicular to it.
std::array<float, 3> turned(std::array<float, 3> v, double degrees) {
    // Works in double and narrows only at the end, so rounding stays far below the angles under
    // test. Positive degrees tilt the vector towards +y: (1, 0, 0) turned by 90 gives (0, 1, 0).
    double x = v[0], y = v[1], z = v[2];
    // axis = normalise(v × up)
    double ax = -z, ay = 0, az = x;
    // The length is zero for a vertical vector, so callers must pass one with some horizontal
    // part.
    double len = std::sqrt(ax * ax + az * az);
    ax /= len;
    az /= len;
    double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
    // Rodrigues' rotation; the axis is perpendicular to v, so its dot term vanishes.
    double cx = ay * z - az * y, cy = az * x - ax * z, cz = ax * y - ay * x;
    return {static_cast<float>(x * c + cx * s), static_cast<float>(y * c + cy * s), static_cast<float>(z * c + cz * s)};
}

class LightCacheInputs : public ::testing::Test {
protected:
    // Starts with an empty material list and neither lighting nor source. Each test installs what
    // it needs.
    LightCacheInputs()
        : pipelines(LightPipelines::create(device)),
          materials(create_materials_buffer(device, {}).value()),
          cache(LightCache::create(device, pipelines, materials).value()) {}

    /// The compute passes of one frame.
    std::vector<std::string> frame() {
        // Remembering the length of the event list limits the search to what this frame records.
        // The other helpers and tests use the same kind of mark.
        const std::size_t mark = device.events.size();
        auto encoder = device.create_command_encoder("quarn-test-frame");
        cache->encode_frame(pipelines, device, *encoder, std::nullopt, std::nullopt);
        device.submit(std::move(encoder));
        std::vector<std::string> passes;
        for (std::size_t i = mark; i < device.events.size(); ++i)
            if (const auto* p = std::get_if<FakeComputePass>(&device.events[i]))
                passes.push_back(p->label);
        return passes;
    }

    /// Frames until one records nothing.
    void settle() {
        // An empty frame is not enough by itself: the sweep must also report Idle. The limit of 64
        // frames turns an endless sweep into a failure instead of a hang.
        for (int i = 0; i < 64; ++i)
            if (frame().empty() && cache->sweep().state == SweepState::Idle)
                return;
        // FAIL returns only from this helper, so the calling test goes on after it.
        FAIL() << "the light cache never settles";
    }

    // Returns copies, so the result stays valid when later calls add to the event list.
    std::vector<FakeWrite> writes_since(std::size_t mark) const {
        std::vector<FakeWrite> out;
        for (std::size_t i = mark; i < device.events.size(); ++i)
            if (const auto* w = std::get_if<FakeWrite>(&device.events[i]))
                out.push_back(*w);
        return out;
    }

    // Submits an empty encoder before reading, so that writes queued earlier have reached the
    // buffer. Some callers ignore the result and call it only for that effect.
    std::vector<std::uint8_t> bytes(const std::shared_ptr<Buffer>& buffer) {
        device.submit(device.create_command_encoder("quarn-test-flush"));
        return test::buffer_bytes(*buffer);
    }

    // Reads the stored contents as they are, so a test first calls bytes() on the occupancy
    // buffer. Each cell is a 32-bit value at 4 × index.
    std::uint32_t cell_value(std::uint32_t index) {
        const auto& c = FakeDevice::contents(*cache->occupancy());
        std::uint32_t v;
        std::memcpy(&v, c.data() + 4ull * index, 4);
        return v;
    }

    // The declaration order matters: members are initialised in this order, and the pipelines,
    // materials and cache each use the ones before them.
    FakeDevice device;
    LightPipelines pipelines;
    std::shared_ptr<Buffer> materials;
    std::unique_ptr<LightCache> cache;
};

TEST_F(LightCacheInputs, SunTurnsRelightOnlyPastTheQualitysAngle) {
    struct Case {
        LightingQuality quality;
        std::vector<double> turns;   // successive turns, degrees from the case's first sun
        std::vector<bool> relights;  // after each turn
    };
    // The cases bracket the angles: High lets 3 degrees pass and relights at 6, Medium still
    // ignores 6, and Low ignores 11 but relights at 13.
    const Case cases[] = {
        {LightingQuality::Medium, {6}, {false}},
        {LightingQuality::High, {6}, {true}},
        // Small drifts accumulate against the snapshot of the last relight.
        {LightingQuality::High, {3, 6}, {false, true}},
        {LightingQuality::Low, {11, 13}, {false, true}},
    };
    cache->set_lighting(device, SceneLighting::create_default());
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    settle();
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        cache->set_quality(device, c.quality);
        cache->set_bounce_enabled(device, true);  // Low switches it off
        // Each case starts from a sun a quarter turn round from the last one's, which relights.
        SceneLighting lighting = SceneLighting::create_default();
        auto& d = lighting.sun_direction;
        // The base suns lie 90, 180, 270 and 360 degrees round from the default. Starting at k + 1
        // makes the first case differ from the default sun installed above.
        double a = M_PI / 2 * static_cast<double>(k + 1);
        // The right-hand side is built completely before it is assigned, so both lines use the old
        // x and z. The turn is about the vertical axis and leaves the sun's height unchanged.
        d = {static_cast<float>(d[0] * std::cos(a) - d[2] * std::sin(a)), d[1],
             static_cast<float>(d[0] * std::sin(a) + d[2] * std::cos(a))};
        cache->set_lighting(device, lighting);
        // Runs the relight for the new base sun to its end, so the turns below are measured from
        // it.
        settle();
        for (std::size_t i = 0; i < c.turns.size(); ++i) {
            SceneLighting now = lighting;
            // Each turn is made from the case's base sun and not from the previous turn. For {3,
            // 6} the second sun is therefore 6 degrees from the base in all, not 9.
            now.sun_direction = turned(lighting.sun_direction, c.turns[i]);
            cache->set_lighting(device, now);
            // The cache was settled before the change, so any pass in this one frame comes from
            // the change.
            bool relit = !frame().empty();
            EXPECT_EQ(relit, c.relights[i]) << static_cast<int>(c.quality) << " turn " << c.turns[i];
            settle();
        }
    }
}

TEST_F(LightCacheInputs, ColourAndIntensityThresholdsRelight) {
    SceneLighting lighting = SceneLighting::create_default();
    cache->set_lighting(device, lighting);
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    // The cache has to be at rest here, or passes left from the source install would look like a
    // relight of the first case.
    settle();
    // Each change is made on top of the ones before; the thresholds count from the last relight.
    struct Case {
        const char* what;
        void (*change)(SceneLighting&);
        bool relights;
    };
    // The order of the rows matters. Intensity moves by 0.1 without effect, and another 0.03
    // brings it to 0.13, which relights. The earlier sky change of 0.01 is part of that relight,
    // so the next 0.02 counts alone. The ground's 0.02 stays pending until 0.01 more makes 0.03.
    // The last row lowers a colour, so a decrease counts as well as an increase.
    const Case cases[] = {
        {"intensity by 0.1", [](SceneLighting& l) { l.sun_intensity += 0.1f; }, false},
        {"the moon", [](SceneLighting& l) { l.moon_intensity = 1; }, false},
        {"sky by 0.01", [](SceneLighting& l) { l.sky_color[1] += 0.01f; }, false},
        {"intensity by 0.13 in all", [](SceneLighting& l) { l.sun_intensity += 0.03f; }, true},
        {"sky by 0.02", [](SceneLighting& l) { l.sky_color[1] += 0.02f; }, true},
        {"ground by 0.02", [](SceneLighting& l) { l.ground_color[2] += 0.02f; }, false},
        {"ground by 0.03 in all", [](SceneLighting& l) { l.ground_color[2] += 0.01f; }, true},
        {"sun colour by 0.04", [](SceneLighting& l) { l.sun_color[0] -= 0.04f; }, true},
    };
    for (const auto& c : cases) {
        c.change(lighting);
        // Taken just before the call, so the write count below covers set_lighting alone and none
        // of the frames.
        const std::size_t mark = device.events.size();
        cache->set_lighting(device, lighting);
        // Any change rewrites the bounce globals; only a crossed threshold relights.
        auto writes = writes_since(mark);
        ASSERT_EQ(writes.size(), 1u) << c.what;
        EXPECT_EQ(writes[0].buffer, "quarn-bounce-globals");
        EXPECT_EQ(writes[0].size, 144u);
        EXPECT_EQ(!frame().empty(), c.relights) << c.what;
        // Finishes a started relight before the repeated call, and before the next row measures
        // its own.
        settle();
        // The same record again changes nothing.
        const std::size_t again = device.events.size();
        cache->set_lighting(device, lighting);
        EXPECT_TRUE(writes_since(again).empty()) << c.what;
    }
}

TEST_F(LightCacheInputs, QualitySetsTheRayCountAndTheBounceSwitch) {
    cache->set_lighting(device, SceneLighting::create_default());
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    settle();
    struct Case {
        LightingQuality quality;
        std::uint32_t rays;
        std::uint32_t bounce_on;
        bool relights;
    };
    // Low and Off bring the ray count and the switch to 0 and start no pass. High comes last, so
    // it also shows that the bounce returns after having been off.
    const Case cases[] = {
        {LightingQuality::Medium, 42, 1, true},
        {LightingQuality::Low, 0, 0, false},
        {LightingQuality::Off, 0, 0, false},
        {LightingQuality::High, 66, 1, true},
    };
    for (const auto& c : cases) {
        cache->set_quality(device, c.quality);
        auto bounce = bytes(cache->bounce_globals_buffer());
        // The ray count sits at byte 24 of the bounce globals. The switch is at byte 28 of both
        // the sky and the display globals, and a level change has to keep the two copies equal.
        EXPECT_EQ(test::u32_at(bounce, 24), c.rays) << static_cast<int>(c.quality);
        EXPECT_EQ(test::u32_at(bytes(cache->sky_globals_buffer()), 28), c.bounce_on);
        EXPECT_EQ(test::u32_at(bytes(cache->display_globals_buffer()), 28), c.bounce_on);
        EXPECT_EQ(!frame().empty(), c.relights) << static_cast<int>(c.quality);
        settle();
        // An unchanged level does nothing.
        const std::size_t mark = device.events.size();
        cache->set_quality(device, c.quality);
        EXPECT_TRUE(writes_since(mark).empty());
    }
}

TEST_F(LightCacheInputs, OccludersWaitForASourceAndUploadOnlyWhatChanged) {
    // With cells half a unit wide, the box reaches from 5.0 to 5.5 on each axis and so fills
    // exactly one cell, since 5.25 / 0.5 = 10.5 lies in cell 10.
    CubeInstance box;
    box.offset = {5.25f, 5.25f, 5.25f};  // the centre of cell (10, 10, 10)
    box.size = {0.5f, 0.5f, 0.5f};
    box.material = 3;
    std::size_t mark = device.events.size();
    // Without a source there is no grid to change, so the call reports 0 cells and uploads
    // nothing.
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 0u);
    EXPECT_TRUE(writes_since(mark).empty());

    cache->set_lighting(device, SceneLighting::create_default());
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    settle();
    // Only x varies, and neighbours in x have consecutive indices. That is why the move below can
    // go out as a single write.
    const auto cell = [](std::uint32_t x) { return static_cast<std::uint32_t>(OccupancyCache::index(x, 10, 10)); };
    // The return value is the number of cells changed. The same box that gave 0 before now marks
    // its one cell.
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 1u);
    EXPECT_EQ(frame(), (std::vector<std::string>{"quarn-sky-visibility-pass"}));  // the change starts a sweep
    settle();

    mark = device.events.size();
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 0u);  // the same list again
    EXPECT_TRUE(writes_since(mark).empty());

    // One cell along +x: the cell it left falls back to air, the one it entered takes its
    // material, both in one run in ascending order.
    box.offset[0] += 0.5f;
    mark = device.events.size();
    EXPECT_EQ(cache->set_occluder_cubes(device, std::span(&box, 1)), 2u);
    auto writes = writes_since(mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].buffer, "quarn-sky-occupancy");
    // The run starts at the lower of the two cells and is 8 bytes long, two cells of 4 bytes,
    // although the box moved from that cell to the higher one.
    EXPECT_EQ(writes[0].offset, 4ull * cell(10));
    EXPECT_EQ(writes[0].size, 8u);
    bytes(cache->occupancy());
    EXPECT_EQ(cell_value(cell(10)), 0u);
    EXPECT_EQ(cell_value(cell(11)), 3u);
}

TEST_F(LightCacheInputs, InstalledSourcesCarryTheOccludersOverTheWholeGridWrite) {
    cache->set_lighting(device, SceneLighting::create_default());
    cache->set_source(device, OccupancyCache::create({0, 0, 0}));
    settle();
    CubeInstance box;
    box.offset = {5.25f, 5.25f, 5.25f};
    box.size = {0.5f, 0.5f, 0.5f};
    box.material = 3;
    cache->set_occluder_cubes(device, std::span(&box, 1));
    settle();

    // A source at the same origin is installed at once; its own value in the box's cell is
    // covered by the box again.
    OccupancyCache source = OccupancyCache::create({0, 0, 0});
    // The filled box spans cells 10 and 11 on each axis, so it holds the occluder's cell and also
    // cells the occluder does not touch. The last two checks tell the two apart.
    source.fill_box({5, 5, 5}, {6, 6, 6}, 9);
    const std::size_t mark = device.events.size();
    cache->set_source(device, source);
    auto writes = writes_since(mark);
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& w : writes)
        order.push_back({w.buffer, w.size});
    const std::uint32_t box_cell = static_cast<std::uint32_t>(OccupancyCache::index(10, 10, 10));
    // The order is part of the check: the whole grid, 4 × 128³ = 8388608 bytes, goes first and the
    // occluder's single cell follows. The other way round the grid write would erase the box.
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{{"quarn-sky-globals", 48},
                                                                        {"quarn-sky-occupancy", 8388608},
                                                                        {"quarn-sky-occupancy", 4},
                                                                        {"quarn-bounce-globals", 144}}));
    // This stops the test before writes[2] is read if the list is shorter.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[2].offset, 4ull * box_cell);
    bytes(cache->occupancy());
    EXPECT_EQ(cell_value(box_cell), 3u);
    EXPECT_EQ(cell_value(static_cast<std::uint32_t>(OccupancyCache::index(11, 11, 11))), 9u);
}

TEST_F(LightCacheInputs, OccupancyBitsFollowEveryGridWrite) {
    // Each step writes the grid one way; afterwards every bit is set exactly where the occupancy
    // buffer holds a cell that is not air, and the texture rows written cover every changed bit.
    CubeInstance box;
    box.size = {0.5f, 0.5f, 0.5f};
    box.material = 3;
    // Places the box on the centre of a given cell: cell 33 gives 33 × 0.5 + 0.25 = 16.75.
    auto at_cell = [&](float x, float y, float z) { box.offset = {x * 0.5f + 0.25f, y * 0.5f + 0.25f, z * 0.5f + 0.25f}; };
    OccupancyCache edges = OccupancyCache::create({0, 0, 0});
    // The x values sit at the edges of the 32-bit words: 31 is the last bit of one word and 32 the
    // first of the next, 95 ends a word, and 0 and 127 are the ends of a row. The unknown value at
    // 95 checks that such a cell counts as occupied.
    for (std::uint32_t x : {0u, 31u, 32u, 95u, 127u})
        edges.cells()[OccupancyCache::index(x, x % 7, 127 - x)] = x == 95 ? kUnknownCell : 2;
    // Differs from the first source by one cell cleared, (31, 3, 96), and one added, so the
    // install must both clear and set bits.
    OccupancyCache moved = edges;
    moved.cells()[OccupancyCache::index(31, 3, 96)] = 0;
    moved.cells()[OccupancyCache::index(64, 64, 64)] = 5;
    const OccupancyCache shifted = OccupancyCache::create({4, 0, 0});
    struct Step {
        const char* what;
        std::function<void()> run;
    };
    // The steps build on one another in the same cache. The occluder moves from x = 33 to x = 31,
    // so a bit is cleared in one word and set in the word before it.
    const Step steps[] = {
        {"first source", [&] { cache->set_source(device, edges); }},
        {"an occluder", [&] { at_cell(33, 5, 7), cache->set_occluder_cubes(device, std::span(&box, 1)); }},
        {"the occluder moves across a word", [&] { at_cell(31, 5, 7), cache->set_occluder_cubes(device, std::span(&box, 1)); }},
        {"a source at the same origin", [&] { cache->set_source(device, moved); }},
        {"a re-centre", [&] { cache->set_source(device, shifted), settle(); }},
        {"the occluder leaves", [&] { cache->set_occluder_cubes(device, {}); }},
    };
    cache->set_lighting(device, SceneLighting::create_default());
    // This is a copy, because words() gives a view of storage that the steps will change.
    std::vector<std::uint32_t> before(cache->occupancy_bits().words().begin(), cache->occupancy_bits().words().end());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t mark = device.events.size();
        step.run();
        settle();
        bytes(cache->occupancy());
        const auto& cells = FakeDevice::contents(*cache->occupancy());
        const auto words = cache->occupancy_bits().words();
        // Mismatches are counted and checked once per step, because an assertion for each of the
        // 2097152 cells could flood the output.
        std::uint32_t wrong = 0, uncovered = 0;
        for (std::uint32_t i = 0; i < kOccupancyCellCount; ++i) {
            std::uint32_t v;
            std::memcpy(&v, cells.data() + 4ull * i, 4);
            // Cell i is bit i % 32 of word i / 32, so cell 33 is bit 1 of word 1.
            const bool bit = ((words[i / 32] >> (i % 32)) & 1u) != 0;
            wrong += bit != (v != 0) ? 1 : 0;
            // Only bits that differ from the step before need a texture write. Unchanged ones may
            // be rewritten or not.
            if (bit != (((before[i / 32] >> (i % 32)) & 1u) != 0)) {
                // Each texture row holds one layer of 128 × 128 cells, and each texel holds one
                // word of 32 cells.
                const std::uint32_t row = i / (kOccupancyDim * kOccupancyDim), texel = (i / 32) % kOccupancyBitsWidth;
                bool covered = false;
                // Looks only at this step's events, so a write from an earlier step cannot cover a
                // bit changed now. One rectangle that contains the texel is enough.
                for (std::size_t e = mark; e < device.events.size(); ++e)
                    if (const auto* w = std::get_if<FakeTextureWrite>(&device.events[e]))
                        covered = covered || (w->texture == "quarn-sky-occupancy-bits" && row >= w->y &&
                                              row < w->y + w->height && texel >= w->x && texel < w->x + w->width);
                uncovered += covered ? 0 : 1;
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(uncovered, 0u);
        // The next step is compared with this state, so the copy is renewed after every step.
        before.assign(words.begin(), words.end());
    }
    // The re-centre must have taken effect, and removing the occluder afterwards must leave the
    // origin alone.
    EXPECT_EQ(cache->compute_origin(), (std::array<float, 3>{4, 0, 0}));
}

} // namespace
} // namespace quarn_render
