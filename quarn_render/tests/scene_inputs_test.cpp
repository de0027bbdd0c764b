/*
 * Checks the values a scene hands to its shaders: how SceneInputs stores lights and fog, and how
 * write_scene_globals packs inputs, water, camera and lighting into one 880-byte uniform record.
 * The tests run on a FakeDevice, which records buffer writes and gives the bytes back, so fields
 * are compared at their byte offsets. write_scene_globals calls back with the water view to bind;
 * the tests use that callback to see which view was chosen and, with a second thread, that the
 * water state stays locked while it runs.
 */
#include <quarn_render/scene_globals.hpp>

#include "record_bytes.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;
using test::f32_at;

// Returns a copy, so later writes to the buffer don't change a result already taken.
std::vector<std::uint8_t> contents(quarn_gpu::Buffer& buffer) {
    auto& bytes = FakeDevice::contents(buffer);
    std::vector<std::uint8_t> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST(SceneInputs, PointLightsKeepTheFirstEight) {
    SceneInputs inputs;
    std::vector<PointLight> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back({{float(i), 1, 2}, {1, 0, 0}, 3});
    // Twelve lights go in and the first eight stay, in order; the surplus is dropped without an
    // error.
    inputs.set_point_lights(twelve);
    auto stored = inputs.point_lights();
    ASSERT_EQ(stored.size(), 8u);
    EXPECT_EQ(stored[7], twelve[7]);
    // A shorter list replaces the stored one instead of overwriting its front: after eight lights,
    // setting three leaves three, and an empty list leaves none.
    inputs.set_point_lights(std::span(twelve).first(3));
    EXPECT_EQ(inputs.point_lights(), std::vector(twelve.begin(), twelve.begin() + 3));
    inputs.set_point_lights({});
    EXPECT_TRUE(inputs.point_lights().empty());
}

TEST(SceneInputs, FogWeatherIsClampedAndTheRangeStartsOff) {
    SceneInputs inputs;
    EXPECT_EQ(inputs.fog_range(), (std::array<float, 2>{0, 0}));
    EXPECT_EQ(inputs.fog_weather(), 0.0f);
    // NaN fails every ordered comparison, so a plain clamp could pass it through; it has to become
    // 0 here. Infinity clamps to 1 like any other value above the range.
    const std::pair<float, float> cases[] = {{-1, 0}, {0.25f, 0.25f}, {7, 1}, {std::nanf(""), 0},
                                             {std::numeric_limits<float>::infinity(), 1}};
    for (auto [given, kept] : cases) {
        inputs.set_fog_weather(given);
        EXPECT_EQ(inputs.fog_weather(), kept) << given;
    }
}

struct Fixture {
    FakeDevice device;
    std::shared_ptr<quarn_gpu::Buffer> globals =
        device.create_buffer({"quarn-t12-globals", 880, quarn_gpu::BufferUsage::Uniform | quarn_gpu::BufferUsage::CopyDst});
    SceneInputs inputs;
    WaterTextures water;

    // Submits an encoder without commands before reading, so that a write waiting for the next
    // submit has reached the buffer when its bytes are copied.
    std::vector<std::uint8_t> written() {
        device.submit(device.create_command_encoder("flush"));
        return contents(*globals);
    }
};

TEST(WriteSceneGlobals, WritesTheRecordWithTheHandedOverValues) {
    Fixture f;
    std::vector<PointLight> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back({{float(i), 0, 0}, {0.5f, 0.5f, 0.5f}, 4});
    f.inputs.set_point_lights(twelve);
    f.inputs.set_fog_range(60, 93);
    f.water.set_clock(12.5f);

    std::shared_ptr<quarn_gpu::TextureView> bound{};
    int calls = 0;
    SceneCamera camera = SceneCamera::create({1, 2, 3}, {0, 0, -1}, 1.0f, 1.5f);
    // Drops the events recorded during setup, so that the write counted below can only come from
    // write_scene_globals.
    f.device.events.clear();
    write_scene_globals(f.device, f.globals, f.inputs, f.water, camera, RenderView::Normals,
                        SceneLighting::create_default(), [&](const std::shared_ptr<quarn_gpu::TextureView>& view) {
                            ++calls;
                            bound = view;
                            return nullptr;
                        });
    auto writes = f.device.recorded<quarn_gpu::testsupport::FakeWrite>();
    // The record goes out as a single write from offset 0 over the full buffer, so no field keeps
    // bytes from an earlier frame.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].size, 880u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bound, nullptr);  // no live water texture: the fallback is bound

    auto b = f.written();
    EXPECT_EQ(f32_at(b, 0), camera.view_projection()[0]);
    EXPECT_EQ(f32_at(b, 128), fit_shadow_cascades(camera, SceneLighting{}.sun_direction).matrices[0][0]);
    EXPECT_EQ(f32_at(b, 384 + 8), 3.0f);
    EXPECT_EQ(f32_at(b, 432), 1.0f);  // normals mode
    // The count is the capped one: twelve lights were given, eight are written. Lights lie 16
    // bytes apart from 544, so light 7 starts at 544 + 112 = 656 and its x is 7.
    EXPECT_EQ(f32_at(b, 800), 8.0f);
    EXPECT_EQ(f32_at(b, 544 + 16 * 7), 7.0f);
    EXPECT_EQ(f32_at(b, 864), 60.0f);
    EXPECT_EQ(f32_at(b, 868), 93.0f);
    // Without a field the clock is not written either: the shaders skip every water lookup.
    for (std::size_t o = 816; o < 848; o += 4)
        EXPECT_EQ(f32_at(b, o), 0.0f) << o;
}

TEST(WriteSceneGlobals, BindsTheLiveWaterTextureAndReadsTheCameraColumn) {
    Fixture f;
    WaterField field = WaterField::create({0, 0}, 1.0f, 4);
    // With origin (0, 0) and cells of size 1, the eye at x 1.5 and z 2.5 falls in column (1, 2),
    // the one filled here. Its height of 4 lies between the column's bottom, 0, and top, 5.
    field.top[field.index(1, 2)] = 5.0f;
    field.bottom[field.index(1, 2)] = 0.0f;
    quarn_gpu::TextureDesc desc;
    desc.label = "quarn-water-field";
    desc.width = desc.height = 4;
    desc.usage = quarn_gpu::TextureUsage::TextureBinding;
    auto texture = f.device.create_texture(desc);
    auto view = texture->create_view();
    {
        // The state is reached through the held lock. The inner block ends before set_clock and
        // write_scene_globals, which take the same lock.
        auto held = f.water.lock();
        f.water.state(held).current = field;
        f.water.state(held).live = WaterTexture{texture, view, 4};
    }
    f.water.set_clock(3);
    SceneCamera camera;
    camera.eye = {1.5f, 4.0f, 2.5f};
    std::shared_ptr<quarn_gpu::TextureView> bound;
    write_scene_globals(f.device, f.globals, f.inputs, f.water, camera, RenderView::Shaded, SceneLighting{},
                        [&](const std::shared_ptr<quarn_gpu::TextureView>& v) {
                            bound = v;
                            return nullptr;
                        });
    EXPECT_EQ(bound, view);
    auto b = f.written();
    // In the first vector 5 is the top of the column under the eye and 3 is the clock. The second
    // holds the field's origin, its cell size and its side of 4 cells.
    const float cam[4] = {1, 5, 3, 1};
    const float wf[4] = {0, 0, 1, 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f32_at(b, 816 + 4 * i), cam[i]) << i;
        EXPECT_EQ(f32_at(b, 832 + 4 * i), wf[i]) << i;
    }
}

// The bind group is built before the water state is released, so a texture swap on another thread
// cannot slip between the record and the group; the fog setters stay free meanwhile.
TEST(WriteSceneGlobals, HoldsTheWaterLockUntilTheGroupIsBuilt) {
    Fixture f;
    std::atomic<bool> clock_set{false};
    // Declared outside the callback because the thread must outlive it: it can finish only once
    // write_scene_globals has let go of the water lock.
    std::thread other;
    write_scene_globals(f.device, f.globals, f.inputs, f.water, SceneCamera{}, RenderView::Shaded, SceneLighting{},
                        [&](const std::shared_ptr<quarn_gpu::TextureView>&) {
                            f.inputs.set_fog_range(1, 2);  // not held: would deadlock otherwise
                            other = std::thread([&] {
                                f.water.set_clock(9);
                                clock_set = true;
                            });
                            // Gives the other thread time to reach set_clock. A slow start can't
                            // fail the test, since the flag is then still false; it can only hide
                            // a lock released too early.
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            EXPECT_FALSE(clock_set.load());
                            return nullptr;
                        });
    // The join has to wait until write_scene_globals has returned. Inside the callback it would
    // wait for a thread that is itself waiting for the lock.
    other.join();
    EXPECT_TRUE(clock_set.load());
    EXPECT_EQ(f.water.clock(), 9.0f);
}

} // namespace
} // namespace quarn_render
