/*
 * Plays frames through the occlusion culler, which leaves out chunks whose box passed no samples
 * in an earlier query. A frame calls begin_frame, asks should_draw for the chunks, records the
 * query pass, submits, and calls after_submit to start the read-back. Results therefore reach a
 * later frame, and the tests choose when the fake device delivers them, or whether it does.
 * Between frames the culler keeps a result per chunk, a generation per chunk and a few read-back
 * slots. The last test repeats the path on a real device with actual depth values.
 */
#include <quarn_render/occlusion.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/headless_device.hpp>

#include "lavapipe_fixture.hpp"
#include "record_bytes.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;
using testsupport::FakeDevice;
using testsupport::FakePass;

/// A 16 m chunk at grid position (i, 0, 0), well away from the camera at the origin.
ChunkBox chunk(std::int64_t i) {
    // Chunk 1 spans x from 116 to 132, which the instance buffer check below relies on.
    float x = 100.0f + 16.0f * static_cast<float>(i);
    return ChunkBox{{i, 0, 0}, {x, 0, 0}, {x + 16, 16, 16}};
}

std::vector<ChunkBox> chunks(std::int64_t first, std::int64_t count) {
    std::vector<ChunkBox> out;
    for (std::int64_t i = first; i < first + count; ++i)
        out.push_back(chunk(i));
    return out;
}

// Holds a fake device, a culler made on it and a small depth view to record against. GoogleTest
// builds a new fixture for each test, so frame numbers start again at 1.
class OcclusionTest : public ::testing::Test {
protected:
    OcclusionTest() : culling(OcclusionCulling::create(device).value()) {
        TextureDesc desc;
        desc.label = "quarn-test-depth";
        desc.width = desc.height = 8;
        desc.format = TextureFormat::Depth32Float;
        desc.usage = TextureUsage::RenderAttachment;
        depth = device.create_texture(desc)->create_view();
    }

    struct Frame {
        std::vector<ChunkKey> drawn;
        std::vector<FakePass> passes;
    };

    /// One frame: begin, the draw decisions, the pass with `passed` as the query results of the
    /// batch (in query order), submit and after_submit. The results arrive when `deliver` is set.
    Frame frame(std::span<const ChunkBox> frustum, std::vector<std::uint64_t> passed = {}, bool deliver = true,
                Vec3 camera = {0, 0, 0}) {
        Frame f;
        culling.begin_frame(device, camera);
        for (const ChunkBox& box : frustum)
            if (culling.should_draw(box.key))
                f.drawn.push_back(box.key);
        // Marks the end of the event log before recording, so that only passes of this frame are
        // collected below.
        const std::size_t mark = device.events.size();
        device.set_query_values(*culling.query_set(), std::move(passed));
        auto encoder = device.create_command_encoder("quarn-test-frame");
        culling.record_pass(device, *encoder, depth, kIdentity, frustum, camera);
        device.submit(std::move(encoder));
        culling.after_submit(device);
        // Delivery only completes the mapping. The counts change no visibility until the culler
        // runs its next frame.
        if (deliver)
            device.finish_maps(true);
        for (std::size_t i = mark; i < device.events.size(); ++i)
            if (const auto* p = std::get_if<FakePass>(&device.events[i]))
                f.passes.push_back(*p);
        return f;
    }

    // Records lie in query order, so position i in the result belongs to query i.
    std::vector<ChunkKey> queried_keys(std::size_t slot) const {
        std::vector<ChunkKey> out;
        for (const auto& r : culling.slot(slot).records)
            out.push_back(r.key);
        return out;
    }

    /// Keys of the queries the latest recorded batch carries.
    std::vector<ChunkKey> last_batch() const {
        // Several slots can be waiting at once, so the frame number of the first record picks out
        // the batch of the current frame. The tests call this after frames run with delivery off,
        // while that slot is still in MapRequested.
        for (std::size_t k = 0; k < kOcclusionSlots; ++k)
            if (culling.slot_state(k) == ReadbackState::MapRequested && !culling.slot(k).records.empty() &&
                culling.slot(k).records.front().frame == culling.frame())
                return queried_keys(k);
        return {};
    }

    FakeDevice device;
    OcclusionCulling culling;
    std::shared_ptr<TextureView> depth;
};

TEST_F(OcclusionTest, PassDrawsOneQueriedBoxPerChunkAgainstTheReadOnlyDepth) {
    auto frustum = chunks(0, 3);
    Frame f = frame(frustum, {}, false);
    EXPECT_EQ(f.drawn.size(), 3u);  // never tested: drawn
    ASSERT_EQ(f.passes.size(), 1u);
    const FakePass& pass = f.passes[0];
    EXPECT_EQ(pass.label, "quarn-occlusion-pass");
    EXPECT_TRUE(pass.colors.empty());
    ASSERT_TRUE(pass.depth.has_value());
    EXPECT_TRUE(pass.depth->read_only);
    EXPECT_EQ(pass.occlusion_query_set, "quarn-occlusion-queries");
    ASSERT_EQ(pass.draws.size(), 3u);
    // Box k uses instance k and query k, and that shared index is what leads a count back to its
    // chunk. The 36 indices are the 12 triangles of a cube.
    for (std::uint32_t k = 0; k < 3; ++k) {
        const auto& d = pass.draws[k];
        EXPECT_EQ(d.pipeline, "quarn-occlusion-pipeline");
        EXPECT_EQ(d.groups, (std::vector<std::string>{"quarn-occlusion-bind"}));
        EXPECT_EQ(d.vertex_buffers, (std::vector<std::string>{"quarn-occlusion-corners", "quarn-occlusion-instances"}));
        EXPECT_EQ(d.index_buffer, "quarn-occlusion-indices");
        EXPECT_EQ(d.count, 36u);
        EXPECT_EQ(d.instances, 1u);
        EXPECT_EQ(d.first_instance, k);
        EXPECT_EQ(d.occlusion_query, k);
    }
    auto resolves = device.recorded<testsupport::FakeResolve>();
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].count, 3u);
    auto copies = device.recorded<testsupport::FakeBufferCopy>();
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.back().source, "quarn-occlusion-resolve");
    EXPECT_EQ(copies.back().destination, "quarn-occlusion-readback");
    // Three query results of 8 bytes each; the copy and the mapping cover just the queries in use,
    // not the whole capacity.
    EXPECT_EQ(copies.back().size, 24u);
    auto maps = device.recorded<testsupport::FakeMapRequest>();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].size, 24u);

    // Instance k: box min at 0, max at 16, zero padding.
    std::vector<std::uint8_t> inst;
    for (std::byte b : FakeDevice::contents(*culling.instances_buffer()))
        inst.push_back(static_cast<std::uint8_t>(b));
    // Instances are 32 bytes apart, so these offsets read the second one: chunk 1, with its x from
    // 116 to 132 and its upper z of 16.
    EXPECT_EQ(test::f32_at(inst, 32 + 0), 116.0f);
    EXPECT_EQ(test::f32_at(inst, 32 + 12), 0.0f);
    EXPECT_EQ(test::f32_at(inst, 32 + 16), 132.0f);
    EXPECT_EQ(test::f32_at(inst, 32 + 24), 16.0f);
    // The unit cube: corner i = (i & 1, (i >> 1) & 1, (i >> 2) & 1).
    std::vector<std::uint8_t> corners;
    for (std::byte b : FakeDevice::contents(*culling.corners_buffer()))
        corners.push_back(static_cast<std::uint8_t>(b));
    // Corners are three tightly packed floats, 12 bytes apart. Corner 5 is binary 101 and so lies
    // at (1, 0, 1).
    for (std::uint32_t i = 0; i < 8; ++i)
        for (std::uint32_t a = 0; a < 3; ++a)
            EXPECT_EQ(test::f32_at(corners, (i * 3 + a) * 4), static_cast<float>((i >> a) & 1)) << i << " " << a;
}

TEST_F(OcclusionTest, ResultsDecideTheNextFramesDraws) {
    auto frustum = chunks(0, 3);
    // Chunk 1 passes 7 samples and the other two pass none. In the second frame only the hidden
    // two are queried again, since the visible one is too recent, which is why that call supplies
    // two counts.
    frame(frustum, {0, 7, 0});
    Frame next = frame(frustum, {0, 0});
    EXPECT_EQ(next.drawn, (std::vector<ChunkKey>{{1, 0, 0}}));
    // The first number is the frame of the query behind the result, the second the frame in which
    // the chunk was last consulted. The query frame is still 1 although frame 2's counts have been
    // delivered, because no later frame has taken them in.
    EXPECT_EQ(culling.visibility({1, 0, 0}), (ChunkVisibility{1, 2, true}));
    EXPECT_EQ(culling.visibility({0, 0, 0}), (ChunkVisibility{1, 2, false}));
}

TEST_F(OcclusionTest, AtMost192QueriesInFrustumOrder) {
    // One chunk more than a batch can take. None has a result, so they rank equally and frustum
    // order decides: key 192 misses the batch but is still drawn, because an untested chunk counts
    // as visible.
    auto frustum = chunks(0, 193);
    Frame f = frame(frustum, {}, false);
    EXPECT_EQ(f.drawn.size(), 193u);
    EXPECT_EQ(culling.query_count(), 192u);
    auto keys = last_batch();
    ASSERT_EQ(keys.size(), 192u);
    EXPECT_EQ(keys.front(), (ChunkKey{0, 0, 0}));
    EXPECT_EQ(keys.back(), (ChunkKey{191, 0, 0}));
    EXPECT_EQ(f.passes.at(0).draws.size(), 192u);
}

TEST_F(OcclusionTest, NeverTestedFirstThenOldestHiddenThenOldestVisible) {
    // Frame 1: A hidden, V visible. Frame 2: B hidden. Frame 3: N new joins.
    const ChunkBox a = chunk(0), v = chunk(1), b = chunk(2), n = chunk(3);
    std::vector<ChunkBox> first{a, v};
    frame(first, {0, 1});
    std::vector<ChunkBox> second{a, v, b};
    // Frame 2 queries A (hidden, age 1) and B (new): B first.
    frame(second, {0, 0}, false);
    EXPECT_EQ(last_batch(), (std::vector<ChunkKey>{b.key, a.key}));
    // With results of frame 2 left in flight, frame 3 sees A (age 2) older than nothing else.
    std::vector<ChunkBox> third{v, b, a, n};
    // The frustum lists A before N, yet A comes last: chunks without an answer go ahead of hidden
    // ones, and frustum order only settles the tie between B and N.
    frame(third, {}, false);
    // N new (0); B never answered yet (0, frustum order before N); A hidden; V visible age 2 skipped.
    EXPECT_EQ(last_batch(), (std::vector<ChunkKey>{b.key, n.key, a.key}));
}

TEST_F(OcclusionTest, VisibleEntryIsRetestedAfterSixteenFrames) {
    std::vector<ChunkBox> frustum{chunk(0)};
    frame(frustum, {3});  // frame 1
    // Age is the current frame minus the query frame, so it runs from 1 to 15 here. The retest is
    // due when it reaches 16, in frame 17.
    for (std::uint64_t f = 2; f <= 16; ++f) {
        frame(frustum);
        ASSERT_EQ(culling.query_count(), 0u) << "frame " << f << " (age " << f - 1 << ")";
    }
    frame(frustum, {3});  // frame 17, age 16
    EXPECT_EQ(culling.query_count(), 1u);
}

TEST_F(OcclusionTest, HiddenChunkIsDrawnAgainFromQueryFramePlus91) {
    std::vector<ChunkBox> frustum{chunk(0)};
    frame(frustum, {0});  // frame 1: the query
    // Later batches never come back: all three slots stay busy and nothing new is recorded.
    for (std::uint64_t f = 2; f <= 91; ++f) {
        Frame fr = frame(frustum, {}, false);
        ASSERT_TRUE(fr.drawn.empty()) << f;
        if (f > 4) {
            ASSERT_TRUE(fr.passes.empty()) << f;
        }
    }
    EXPECT_EQ(frame(frustum, {}, false).drawn.size(), 1u);  // frame 92
}

TEST_F(OcclusionTest, LargeCameraMoveForgetsEveryResult) {
    struct Case {
        const char* name;
        Vec3 to;
        bool forgets;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The move is measured as a straight-line distance and must exceed 3: (2, 2, 0) is about 2.83
    // long and (2, 2, 1.5) about 3.20, though no single axis reaches 3. A NaN position does not
    // count as a large move, so the results are kept.
    const Case cases[] = {
        {"exactly_3", {3, 0, 0}, false},
        {"diagonal_under_3", {2, 2, 0}, false},
        {"over_3", {3.01f, 0, 0}, true},
        {"diagonal_over_3", {2, 2, 1.5f}, true},
        {"nan", {nan, 0, 0}, false},
    };
    for (const Case& c : cases) {
        FakeDevice d;
        auto occ = OcclusionCulling::create(d).value();
        const ChunkBox box = chunk(0);
        occ.begin_frame(d, {0, 0, 0});
        occ.should_draw(box.key);
        d.set_query_values(*occ.query_set(), {0});
        auto e = d.create_command_encoder("e");
        occ.record_pass(d, *e, depth, kIdentity, std::span(&box, 1), {0, 0, 0});
        d.submit(std::move(e));
        occ.after_submit(d);
        d.finish_maps(true);
        // A frame from the same place takes in the delivered result first. Otherwise there would
        // be no entry, and the check after the move could not tell forgetting from never having
        // known.
        occ.begin_frame(d, {0, 0, 0});
        ASSERT_TRUE(occ.visibility(box.key).has_value()) << c.name;
        occ.begin_frame(d, c.to);
        EXPECT_EQ(!occ.visibility(box.key).has_value(), c.forgets) << c.name;
    }
}

TEST_F(OcclusionTest, ResultsRecordedBeforeACameraJumpAreDropped) {
    // Frame 1 finds the chunk hidden; frame 2 queries it again from the same place; frame 3 jumps
    // 10 m. Frame 2's read-back arrives before frame 3 begins, or only after it.
    for (const bool arrives_before_the_jump : {true, false}) {
        FakeDevice d;
        auto occ = OcclusionCulling::create(d).value();
        const ChunkBox box = chunk(0);
        // Runs one whole frame in which the query finds nothing, and returns whether the chunk was
        // drawn before that query was recorded.
        const auto run = [&](Vec3 camera, bool deliver) {
            occ.begin_frame(d, camera);
            const bool drawn = occ.should_draw(box.key);
            d.set_query_values(*occ.query_set(), {0});
            auto e = d.create_command_encoder("e");
            occ.record_pass(d, *e, depth, kIdentity, std::span(&box, 1), camera);
            d.submit(std::move(e));
            occ.after_submit(d);
            if (deliver)
                d.finish_maps(true);
            return drawn;
        };
        run({0, 0, 0}, true);
        ASSERT_FALSE(run({0, 0, 0}, arrives_before_the_jump));
        // Frames 1 and 2 both saw the chunk hidden, but from the old position, so after the jump
        // it has to be drawn whichever way the timing falls.
        EXPECT_TRUE(run({10, 0, 0}, false)) << arrives_before_the_jump;
        // Delivers what is still pending: frame 3's answer and, in the late case, frame 2's as
        // well. The query frame checked below shows that frame 3's is the one kept.
        d.finish_maps(true);
        // Only the answer to frame 3's own query (hidden) may hide it again.
        occ.begin_frame(d, {10, 0, 0});
        ASSERT_TRUE(occ.visibility(box.key).has_value());
        EXPECT_EQ(occ.visibility(box.key)->query_frame, 3u) << arrives_before_the_jump;
    }
}

TEST_F(OcclusionTest, StaleGenerationsAreIgnored) {
    std::vector<ChunkBox> frustum{chunk(0), chunk(1)};
    frame(frustum, {0, 0}, false);
    // The change comes while a query with generation 0 is in flight. It raises the chunk's
    // generation to 1, so the answer no longer matches and is discarded, while chunk 1 keeps
    // generation 0 and accepts its own.
    culling.invalidate_chunk({0, 0, 0});
    EXPECT_EQ(culling.generation({0, 0, 0}), 1u);
    device.finish_maps(true);
    Frame f = frame(frustum, {}, false);
    // The replaced mesh keeps being drawn; the other result applies.
    EXPECT_EQ(f.drawn, (std::vector<ChunkKey>{{0, 0, 0}}));
    EXPECT_EQ(culling.generation({1, 0, 0}), 0u);
    // A query recorded after the change carries the new generation.
    EXPECT_EQ(culling.slot(0).records.at(0).key, (ChunkKey{0, 0, 0}));
    EXPECT_EQ(culling.slot(0).records.at(0).generation, 1u);
}

TEST_F(OcclusionTest, CameraInsideAGrownBoxIsNeverQueried) {
    // The box is grown by 0.5 on its sides and the border counts as inside: a camera at x = -0.5
    // is in, one at -0.51 is out.
    const ChunkBox box{{5, 0, 0}, {0, 0, 0}, {16, 16, 16}};
    struct Case {
        Vec3 camera;
        bool inside;
    };
    const Case cases[] = {{{8, 8, 8}, true}, {{-0.5f, 8, 8}, true}, {{16.5f, 16.5f, -0.5f}, true},
                          {{-0.51f, 8, 8}, false}, {{8, 17, 8}, false}};
    for (const Case& c : cases) {
        FakeDevice d;
        auto occ = OcclusionCulling::create(d).value();
        occ.begin_frame(d, c.camera);
        auto kept = occ.select_queries(std::span(&box, 1), c.camera);
        EXPECT_EQ(kept.empty(), c.inside) << c.camera[0] << " " << c.camera[1] << " " << c.camera[2];
        if (c.inside) {
            // A chunk around the camera is entered as visible in the current frame without a
            // query, as though one had just passed.
            EXPECT_EQ(occ.visibility(box.key), (ChunkVisibility{1, 1, true}));
        }
    }
}

TEST_F(OcclusionTest, EmptyFrustumRecordsNothing) {
    frame(chunks(0, 2), {}, false);
    EXPECT_EQ(culling.query_count(), 2u);
    // An empty frustum takes no slot. Of the three slots only the one from the first frame, whose
    // answer has not arrived, is still busy.
    Frame f = frame({}, {}, false);
    EXPECT_TRUE(f.passes.empty());
    EXPECT_EQ(culling.query_count(), 0u);
    std::size_t free = 0;
    for (std::size_t k = 0; k < kOcclusionSlots; ++k)
        free += culling.slot_state(k) == ReadbackState::Free ? 1 : 0;
    EXPECT_EQ(free, 2u);
}

TEST_F(OcclusionTest, ChunkBackFromOutsideTheFrustumIsDrawnAndRequeriedFirst) {
    const ChunkBox a = chunk(0), b = chunk(1);
    std::vector<ChunkBox> both{b, a};
    frame(both, {0, 0});
    std::vector<ChunkBox> only_b{b};
    frame(only_b, {0});
    frame(only_b, {0});  // A was last consulted two frames ago
    // A missed frames 2 and 3, so its hidden result from frame 1 no longer counts and it is
    // treated like an untested chunk. B was consulted in every frame and stays hidden, and A
    // overtakes it in the batch although B is listed first.
    Frame back = frame(both, {}, false);
    EXPECT_EQ(back.drawn, (std::vector<ChunkKey>{a.key}));
    EXPECT_EQ(last_batch().front(), a.key);
}

TEST_F(OcclusionTest, FailedMappingFreesTheSlot) {
    frame(chunks(0, 1), {0}, false);
    ASSERT_EQ(culling.slot_state(0), ReadbackState::MapRequested);
    // The mapping fails, so the count of 0 is never read. The slot has to become free again or it
    // would be lost to later frames, and the chunk, still without a result, is drawn.
    device.finish_maps(false);
    device.poll();
    EXPECT_EQ(culling.slot_state(0), ReadbackState::Free);
    Frame f = frame(chunks(0, 1), {}, false);
    EXPECT_EQ(f.drawn.size(), 1u);
}

// Only the presence of the variable matters: an empty value and "0" both switch culling off. The
// environment belongs to the whole process, so the test unsets the variable at the end to leave
// later tests unaffected.
TEST(OcclusionSwitch, AnyValueOfTheVariableDisables) {
    ::unsetenv(kNoOcclusionVariable);
    EXPECT_TRUE(occlusion_enabled_from_environment());
    ::setenv(kNoOcclusionVariable, "", 1);
    EXPECT_FALSE(occlusion_enabled_from_environment());
    ::setenv(kNoOcclusionVariable, "0", 1);
    EXPECT_FALSE(occlusion_enabled_from_environment());
    ::unsetenv(kNoOcclusionVariable);
}

using OcclusionOnTheGpu = testing::LavapipeTest;

TEST_F(OcclusionOnTheGpu, QueriesCountSamplesThatPassTheSceneDepth) {
    Device& device = *m_device;
    auto targets = CaptureTargets::create(device, 16, 16);
    // The camera looks along -z from the origin, so the first box lies 5 to 10 units ahead and the
    // second as far behind. The list goes straight to the culler, with no frustum test to drop the
    // second.
    const SceneCamera camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 1.0f);
    const ChunkBox in_view{{0, 0, 0}, {-1, -1, -10}, {1, 1, -5}};
    const ChunkBox behind{{1, 0, 0}, {-1, -1, 5}, {1, 1, 10}};
    const std::vector<ChunkBox> frustum{in_view, behind};

    struct Case {
        float scene_depth;  ///< what the opaque pass left everywhere
        bool in_view_visible;
    };
    // A depth of 1 is the far end, so the box ahead passes the test; a depth of 0 is the near end
    // and hides everything behind it.
    for (const Case c : {Case{1.0f, true}, Case{0.0f, false}}) {
        auto culling = OcclusionCulling::create(device).value();
        culling.begin_frame(device, camera.eye);
        auto encoder = device.create_command_encoder("quarn-test-occlusion");
        RenderPassDesc clear;
        clear.label = "quarn-test-depth-clear";
        // A pass without draws fills the depth buffer. The result must be stored, because the
        // query pass that follows tests against it.
        clear.depth = DepthAttachment{targets.depth_view, LoadOp::Clear, c.scene_depth, StoreOp::Store, false};
        encoder->begin_render_pass(clear);
        encoder->end_render_pass();
        culling.record_pass(device, *encoder, targets.depth_view, camera.view_projection(), frustum, camera.eye);
        device.submit(std::move(encoder));
        culling.after_submit(device);
        // Waits for the read-back to finish, so that the next begin_frame can take in the counts
        // and give the slot back.
        ASSERT_TRUE(device.wait());
        culling.begin_frame(device, camera.eye);
        ASSERT_TRUE(culling.visibility(in_view.key).has_value());
        EXPECT_EQ(culling.visibility(in_view.key)->visible, c.in_view_visible) << c.scene_depth;
        ASSERT_TRUE(culling.visibility(behind.key).has_value());
        // A box entirely behind the camera is clipped away and passes no samples, whatever the
        // scene depth is.
        EXPECT_FALSE(culling.visibility(behind.key)->visible);
        EXPECT_EQ(culling.slot_state(0), ReadbackState::Free);
    }
}

} // namespace
} // namespace quarn_render
