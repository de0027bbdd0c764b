/*
 * Checks how the buffers behind instanced cubes, meshes and materials pick their size, when they
 * are replaced and what is written to them. Each test runs against a recording device that logs
 * buffer creations and writes as events, so a test clears the events just before the step it wants
 * to count. Writes are queued and reach a buffer's contents on submit, so the tests flush before
 * they read bytes back. The pool tests also depend on that queue, because a pending write keeps a
 * hold on its buffer.
 */
#include <quarn_render/growable.hpp>
#include <quarn_render/materials_buffer.hpp>

#include <cstring>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeBufferCreated;
using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeWrite;

// Submitting an encoder with no commands is enough to carry out the queued writes and release the
// buffers they hold.
void flush(FakeDevice& device) { device.submit(device.create_command_encoder("quarn-test-flush")); }

TEST(CubeInstanceBuffer, GrowsByHalfWithAFloorAndKeepsItsBufferForEmptyLists) {
    FakeDevice device;
    CubeInstanceBuffer cubes;
    struct Case {
        std::size_t count;
        std::uint64_t capacity;
        bool new_buffer;
    };
    // The cases share one buffer, so their order matters. Growth takes one and a half times the
    // requested count, not the old capacity: 300 cubes do not fit in 256, so the new capacity is
    // 300 * 1.5 = 450. The 10 cubes of the first case would give 15, so the floor of 256 applies.
    // Capacity does not shrink afterwards.
    const Case cases[] = {{10, 256, true}, {0, 256, false}, {256, 256, false}, {300, 450, true}, {20, 450, false}};
    for (const auto& c : cases) {
        std::vector<CubeInstance> list(c.count);
        // Numbering from 1 makes the last cube's material equal to the count, which the read-back
        // below relies on.
        for (std::size_t i = 0; i < c.count; ++i)
            list[i].material = static_cast<std::uint32_t>(i + 1);
        auto before = cubes.buffer();
        device.events.clear();
        ASSERT_TRUE(cubes.upload(device, list));
        EXPECT_EQ(cubes.count(), c.count);
        EXPECT_EQ(cubes.capacity(), c.capacity);
        EXPECT_EQ(cubes.buffer() != before, c.new_buffer) << c.count;
        EXPECT_EQ(cubes.buffer()->size(), c.capacity * 48);
        auto writes = device.recorded<FakeWrite>();
        // An empty list changes the count alone. Leaving here also keeps c.count - 1 below from
        // wrapping around.
        if (c.count == 0) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].buffer, "quarn-cube-instances");
        EXPECT_EQ(writes[0].size, c.count * 48);
        flush(device);
        auto& bytes = FakeDevice::contents(*cubes.buffer());
        std::uint32_t last_material;
        // A cube takes 48 bytes with its material at byte 12, so for 10 cubes this reads at 9 * 48
        // + 12 = 444.
        std::memcpy(&last_material, bytes.data() + (c.count - 1) * 48 + 12, 4);
        EXPECT_EQ(last_material, c.count);
    }
}

TEST(CubeInstanceBuffer, ARefusedGrowthKeepsTheListAsItWas) {
    FakeDevice device;
    CubeInstanceBuffer cubes;
    ASSERT_TRUE(cubes.upload(device, std::vector<CubeInstance>(10)));
    const auto before = cubes.buffer();
    // The limit equals the size of the present buffer, 12,288 bytes, so any growth is refused. The
    // 300 cubes ask for 450 * 48 = 21,600 bytes, the figure in the message.
    device.refuse_buffers_over = 256 * 48;
    auto refused = cubes.upload(device, std::vector<CubeInstance>(300));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "GPU work failed: buffer quarn-cube-instances of 21600 B: refused by the recording device");
    EXPECT_EQ(cubes.buffer(), before);
    EXPECT_EQ(cubes.capacity(), 256u);
    EXPECT_EQ(cubes.count(), 10u);
    // A list that fits the old buffer needs no new one.
    EXPECT_TRUE(cubes.upload(device, std::vector<CubeInstance>(256)));
    EXPECT_EQ(cubes.count(), 256u);
}

TEST(GrowableMesh, BuffersGrowToPowersOfTwoAndAreReused) {
    FakeDevice device;
    auto mesh = GrowableMesh::create(device).value();
    // Mesh capacities are in bytes, unlike the cube buffer's, which count elements.
    EXPECT_EQ(mesh.vertex_capacity(), 4u);
    EXPECT_EQ(mesh.index_capacity(), 4u);
    EXPECT_EQ(mesh.index_count(), 0u);
    std::vector<SceneVertex> vertices(1000);
    vertices[999].material = 77;
    std::vector<std::uint32_t> indices(1500, 3);
    mesh.upload(device, vertices, indices);
    EXPECT_EQ(mesh.vertex_capacity(), 65536u);  // 40,000 bytes needed
    EXPECT_EQ(mesh.index_capacity(), 8192u);    // 6,000 bytes needed
    EXPECT_EQ(mesh.index_count(), 1500u);
    auto vertex_buffer = mesh.vertex_buffer();
    mesh.upload(device, std::vector<SceneVertex>(1638), std::vector<std::uint32_t>(6));  // 65,520 bytes
    EXPECT_EQ(mesh.vertex_buffer(), vertex_buffer);
    EXPECT_EQ(mesh.vertex_capacity(), 65536u);
    EXPECT_EQ(mesh.index_count(), 6u);
    device.events.clear();
    // Empty lists set the index count to 0 and neither write nor create a buffer.
    mesh.upload(device, {}, {});
    EXPECT_TRUE(device.recorded<FakeWrite>().empty());
    EXPECT_EQ(mesh.index_count(), 0u);
    auto created = device.recorded<FakeBufferCreated>();
    EXPECT_TRUE(created.empty());
}

TEST(MeshBufferPool, SizeClassesStepByQuartersFrom256Bytes) {
    // Each range between two powers of two is split into four equal steps, and a size rounds up to
    // the next one. From 4096 to 8192 the step is 1024, so 4097 becomes 5120 while 6144 stays.
    // 700,000 lies above 524,288, where the step is 131,072, and two steps give 786,432.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 256},          {256, 256},       {300, 320},       {4096, 4096},         {4097, 5120},
        {6144, 6144},      {8192, 8192},
        {8193, 10240},     {700'000, 786'432}, {1'000'000, 1'048'576}, {1'048'577, 1'310'720},
    };
    for (auto [bytes, size] : cases)
        EXPECT_EQ(MeshBufferPool::size_class(bytes), size) << bytes;
}

TEST(MeshBufferPool, HandsBackOnlyBuffersNothingElseHolds) {
    FakeDevice device;
    MeshBufferPool pool;
    using quarn_gpu::BufferUsage;
    auto first = pool.take(device, "quarn-mesh-vertices", BufferUsage::Vertex, 5000);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->size(), 5120u);
    EXPECT_EQ((*first)->usage(), BufferUsage::Vertex | BufferUsage::CopyDst);

    // A queue write still pending holds the buffer, as a submission in flight would.
    device.write_buffer(*first, 0, std::vector<std::byte>(16));
    // A raw pointer identifies the buffer later without adding an owner, which would stop the pool
    // from handing it out.
    const quarn_gpu::Buffer* kept = first->get();
    pool.give_back(std::move(*first));
    EXPECT_EQ(pool.kept_bytes(), 5120u);
    device.events.clear();
    auto while_pending = pool.take(device, "quarn-mesh-vertices", BufferUsage::Vertex, 5000);
    ASSERT_TRUE(while_pending);
    EXPECT_NE(while_pending->get(), kept);
    EXPECT_EQ(device.recorded<FakeBufferCreated>().size(), 1u);

    // Once the write is submitted the kept buffer serves a mesh of the same class and usage only.
    flush(device);
    device.events.clear();
    auto index = pool.take(device, "quarn-mesh-indices", BufferUsage::Index, 5000);
    auto other_class = pool.take(device, "quarn-mesh-vertices", BufferUsage::Vertex, 9000);
    EXPECT_EQ(device.recorded<FakeBufferCreated>().size(), 2u);
    // 4500 bytes round up to the same 5120 class as the original 5000, so the kept buffer fits and
    // no third one is created.
    auto reused = pool.take(device, "quarn-mesh-vertices", BufferUsage::Vertex, 4500);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->get(), kept);
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(device.recorded<FakeBufferCreated>().size(), 2u);
}

TEST(MeshBufferPool, KeepsNoMoreThanItsBound) {
    FakeDevice device;
    MeshBufferPool pool;
    const std::uint64_t half = MeshBufferPool::kKeptBytes / 2;
    std::vector<std::shared_ptr<quarn_gpu::Buffer>> taken;
    // All three are taken before any is returned, so none can be a reused one. The two halves fill
    // the bound exactly, and the last 4096 bytes are then not kept.
    for (std::uint64_t bytes : {half, half, std::uint64_t{4096}}) {
        auto buffer = pool.take(device, "quarn-mesh-indices", quarn_gpu::BufferUsage::Index, bytes);
        ASSERT_TRUE(buffer);
        taken.push_back(std::move(*buffer));
    }
    for (auto& buffer : taken)
        pool.give_back(std::move(buffer));
    EXPECT_EQ(pool.kept_bytes(), MeshBufferPool::kKeptBytes);
}

TEST(MaterialsBuffer, EmptyListUploadsTheDefaultAndLongerListsWriteWhatFits) {
    FakeDevice device;
    auto buffer = create_materials_buffer(device, {}).value();
    ASSERT_EQ(buffer->size(), 32u);
    EXPECT_EQ(buffer->label(), "quarn-materials");
    flush(device);
    float first[8];
    std::memcpy(first, FakeDevice::contents(*buffer).data(), 32);
    const float expected_default[8] = {0.5f, 0.5f, 0.5f, 1, 0.8f, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(first[i], expected_default[i]);

    std::vector<Material> two(2, Material{{0.1f, 0.2f, 0.3f}, 0.5f, 0, 0, 1, 0});
    auto sized = create_materials_buffer(device, two).value();
    std::vector<Material> three(3, Material{{0.9f, 0.9f, 0.9f}, 0.5f, 0, 0, 1, 0});
    device.events.clear();
    // Three materials need 96 bytes but the buffer holds two, so the write is cut to 64 and the
    // buffer is not replaced.
    set_materials(device, sized, three);
    auto writes = device.recorded<FakeWrite>();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size, 64u);
    flush(device);
    float r;
    // Byte 32 is where the second material starts, so this reads its first colour component.
    std::memcpy(&r, FakeDevice::contents(*sized).data() + 32, 4);
    EXPECT_EQ(r, 0.9f);
    // A shorter list leaves the rest as it was.
    set_materials(device, sized, std::vector<Material>{kFallbackMaterial});
    flush(device);
    std::memcpy(&r, FakeDevice::contents(*sized).data() + 32, 4);
    EXPECT_EQ(r, 0.9f);
    std::memcpy(&r, FakeDevice::contents(*sized).data(), 4);
    EXPECT_EQ(r, 0.8f);
}

} // namespace
} // namespace quarn_render
