/*
 * Exercises the Vulkan layer from instance creation to error texts. The device tests share one
 * path: create resources, record into an encoder or write through the queue, submit, then map a
 * readback buffer and compare its bytes with values worked out by hand. Mapping callbacks run
 * inside poll or wait, while refused mappings report before map_async returns, and several tests
 * depend on that difference. Tests that need a device are skipped where there is none, and their
 * teardown also demands that the validation counters stayed at zero. The remaining tests need no
 * device: one runs the set-up in a child process, the others check limit comparison and message
 * wording.
 */
#include <quarn_gpu/vulkan.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <quarn_core/expect.hpp>
#include <quarn_gpu/testsupport/validation.hpp>

namespace quarn_gpu {
namespace {

// GoogleTest builds a new fixture object for each test, so each device test gets its own instance,
// adapter and device, and its validation counters cover that test alone.
class VulkanDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the instance is created, because Vulkan fixes the set of layers at
        // instance creation.
        testsupport::request_validation_layers();
        auto instance = create_vulkan_instance();
        // A machine without a driver or adapter skips the test instead of failing it. The skip
        // returns from SetUp with m_device still null.
        if (!instance)
            GTEST_SKIP() << "no Vulkan device: " << instance.error().message();
        m_instance = *instance;
        m_adapter = m_instance->request_adapter();
        if (!m_adapter)
            GTEST_SKIP() << "no Vulkan device: the instance lists no usable adapter";
        // Asks for exactly what the adapter reports, so the request cannot exceed it. A refusal
        // here is therefore a failure and not a reason to skip.
        auto device = m_adapter->request_device("quarn-gpu-test", m_adapter->features(), m_adapter->limits());
        ASSERT_TRUE(device) << device.error().message();
        m_device = *device;
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped or failed, and then there is no device to check.
        if (m_device) {
            // The wait comes first so that messages raised while submitted work finishes are
            // counted too. If it fails, the assertion leaves TearDown and the counters are not
            // compared.
            ASSERT_TRUE(m_device->wait());
            EXPECT_EQ(m_device->validation_errors(), 0u);
            EXPECT_EQ(m_device->validation_warnings(), 0u);
        }
    }

    // Maps a readable buffer and copies its bytes out.
    std::vector<std::byte> read_back(const std::shared_ptr<Buffer>& buffer) {
        // The callback writes to this local by reference, so it has to run before the function
        // returns. The wait below is what runs it, and it also lets submitted copies into the
        // buffer finish before the bytes are read.
        bool done = false;
        m_device->map_async(buffer, MapMode::Read, 0, buffer->size(), [&](std::expected<void, MapError> outcome) {
            EXPECT_TRUE(outcome);
            done = true;
        });
        EXPECT_FALSE(done);  // only inside poll or wait
        EXPECT_TRUE(m_device->wait());
        EXPECT_TRUE(done);
        auto range = buffer->mapped_range();
        EXPECT_TRUE(range);
        // The bytes are copied into a vector of their own because the mapped range ends with
        // unmap. Unmapping also leaves the buffer free for later copies and mappings, which the
        // two-frame timestamp test relies on.
        std::vector<std::byte> bytes(range->begin(), range->end());
        buffer->unmap();
        return bytes;
    }

    // Members are destroyed in reverse order of declaration, so the fixture lets go of the device
    // first, then the adapter, then the instance. Keep this order when adding members.
    std::shared_ptr<Instance> m_instance;
    std::shared_ptr<Adapter> m_adapter;
    std::shared_ptr<Device> m_device;
};

// Packs 32-bit values in the host's byte order, four bytes each, so words({1, 2, 3}) is 12 bytes
// long. The tests use it both for data to upload and for expected contents.
std::vector<std::byte> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::byte> out(values.size() * 4);
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

/// What the set-up writes to standard error in a child process whose loader looks for its driver
/// where there is none and loads no layer.
std::string vulkan_setup_stderr_without_a_driver() {
    // fds[0] is the read end, kept by the parent. fds[1] is the write end, which the child puts in
    // place of its standard error.
    int fds[2];
    // The returned text is not empty, so a failed pipe also fails the caller's comparison with the
    // empty string.
    if (::pipe(fds) != 0)
        return "pipe failed";
    // The set-up runs in a child so that the changed environment and the redirected standard error
    // do not reach the tests in this process.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        ::setenv("VK_ICD_FILENAMES", "/nonexistent/quarn-no-driver.json", 1);
        ::setenv("VK_DRIVER_FILES", "/nonexistent/quarn-no-driver.json", 1);
        ::unsetenv("VK_INSTANCE_LAYERS");
        ::unsetenv("VK_LOADER_LAYERS_ENABLE");
        // Either outcome is fine here, since what counts is the text written on the way. An
        // instance may still be made without a driver, and then the adapter search has to stay
        // quiet as well.
        if (auto instance = create_vulkan_instance())
            (void)(*instance)->request_adapter();
        // _exit does not flush stdio buffers, so buffered text would be lost without this. _exit
        // is used so that the child does not run the exit handlers it inherited from the test
        // program.
        std::fflush(stderr);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closes its own write end before reading, because read reports end of file only
    // once no write end is open. With it left open the loop below would block forever.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // The child is reaped after the pipe is drained. Waiting first could deadlock, as a child that
    // fills the pipe blocks until somebody reads.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// The loader's notes on a driver it cannot find are not the set-up's to print, least of all as
// validation errors: without the validation layers nothing is said, and the caller words the
// failure.
TEST(VulkanInstance, TheSetUpPrintsNothingWithoutTheValidationLayers) {
    EXPECT_EQ(vulkan_setup_stderr_without_a_driver(), "");
}

// A failed allocation has to come back as an error value that names the buffer, and the device has
// to stay usable afterwards.
TEST_F(VulkanDeviceTest, ABufferPastTheLargestAllocationIsAnErrorAndTheDeviceGoesOn) {
    // Larger than any heap lavapipe or a desktop GPU offers, and than its largest allocation.
    constexpr std::uint64_t kHuge = 3ull << 30;
    const Limits& limits = m_device->limits();
    // Below this limit the request would break the device's own limits and never get as far as the
    // allocation under test.
    if (limits.max_buffer_size < kHuge)
        GTEST_SKIP() << "the device refuses such a buffer by its limits already";
    auto refused = m_device->try_create_buffer({"quarn-test-huge", kHuge, BufferUsage::Vertex | BufferUsage::CopyDst});
    ASSERT_FALSE(refused.has_value());
    // rfind with position 0 tests for a prefix: 3ull << 30 is 3221225472. The rest of the message
    // depends on which step refused the buffer, so it is left open.
    EXPECT_EQ(refused.error().message().rfind("buffer quarn-test-huge of 3221225472 B: ", 0), 0u) << refused.error().message();

    auto small = m_device->try_create_buffer({"quarn-test-small", 16, BufferUsage::MapRead | BufferUsage::CopyDst});
    ASSERT_TRUE(small.has_value()) << small.error().message();
    // A value-initialised vector holds 16 zero bytes, so this checks both that the device still
    // works and that a new buffer reads as zero.
    EXPECT_EQ(read_back(*small), std::vector<std::byte>(16));
}

TEST_F(VulkanDeviceTest, QueueWritesLandInCallOrderOnZeroedBuffers) {
    // The storage buffer lacks the MapRead usage, so its contents are checked through a copy into
    // a second buffer that has it.
    auto storage = m_device->create_buffer({"quarn-test-storage", 16, BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst});
    auto readback = m_device->create_buffer({"quarn-test-readback", 16, BufferUsage::MapRead | BufferUsage::CopyDst});
    // Vulkan itself accepts neither a buffer nor a copy region of size zero. The layer has to take
    // both, and the validation counters checked in TearDown would show a zero size passed on to
    // the driver.
    auto empty = m_device->create_buffer({"quarn-test-empty", 0, BufferUsage::Vertex | BufferUsage::CopyDst});
    EXPECT_EQ(empty->size(), 0u);
    // Offsets are in bytes. The storage starts as 0 0 0 0, this write at byte 4 makes it 0 1 2 3,
    // and the next one at byte 8 makes it 0 1 9 3.
    m_device->write_buffer(storage, 4, words({1, 2, 3}));
    m_device->write_buffer(storage, 8, words({9}));  // the later write wins
    auto encoder = m_device->create_command_encoder("quarn-test-encoder");
    encoder->copy_buffer_to_buffer(storage, 0, readback, 0, 16);
    encoder->copy_buffer_to_buffer(empty, 0, readback, 0, 0);
    m_device->submit(std::move(encoder));
    EXPECT_EQ(read_back(readback), words({0, 1, 9, 3}));
}

TEST_F(VulkanDeviceTest, MappingTwiceFailsAtOnceAndAfterUnmapWorksAgain) {
    auto readback = m_device->create_buffer({"quarn-test-readback", 256, BufferUsage::MapRead | BufferUsage::CopyDst});
    // The outer optional stays empty until the callback has run and the inner expected holds the
    // outcome, so "not called yet" and "called with an error" can be told apart.
    std::optional<std::expected<void, MapError>> first, second, third;
    m_device->map_async(readback, MapMode::Read, 0, 256, [&](auto outcome) { first = outcome; });
    m_device->map_async(readback, MapMode::Read, 0, 256, [&](auto outcome) { second = outcome; });
    ASSERT_TRUE(second);  // at once, without a poll
    EXPECT_EQ(second->error(), MapError::AlreadyMapped);
    EXPECT_FALSE(first);
    // The test has submitted no work that uses the buffer, so one poll is enough to complete the
    // first mapping. The refused second request must not have disturbed it.
    m_device->poll();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(readback->map_state(), MapState::Mapped);
    // The second request was refused while the first was pending. This one is refused because the
    // buffer is already mapped, with the same error.
    m_device->map_async(readback, MapMode::Read, 0, 256, [&](auto outcome) { third = outcome; });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->error(), MapError::AlreadyMapped);
    // Asks for 512 bytes of a 256-byte mapping, which gives no range instead of a shortened one.
    EXPECT_FALSE(readback->mapped_range(0, 512));
    EXPECT_EQ(readback->mapped_range(0, 256)->size(), 256u);
    readback->unmap();
    EXPECT_FALSE(readback->mapped_range());

    std::optional<std::expected<void, MapError>> refused;
    auto vertices = m_device->create_buffer({"quarn-test-vertices", 64, BufferUsage::Vertex});
    m_device->map_async(vertices, MapMode::Read, 0, 64, [&](auto outcome) { refused = outcome; });
    EXPECT_EQ(refused->error(), MapError::Usage);
    // 128 + 256 = 384 lies past the 256-byte buffer. The variable still holds Usage from the call
    // before, so the check below also fails if this callback does not run at once.
    m_device->map_async(readback, MapMode::Read, 128, 256, [&](auto outcome) { refused = outcome; });
    EXPECT_EQ(refused->error(), MapError::OutOfRange);
    // The refused request must leave no mapping behind, or this one would fail as AlreadyMapped.
    EXPECT_EQ(read_back(readback).size(), 256u);
}

TEST_F(VulkanDeviceTest, ClearedLayersCopyOutPixelExact) {
    // Two layers drawn and copied one at a time; a new texture reads as zero.
    auto texture = m_device->create_texture({"quarn-test-target", 3, 2, 2, TextureFormat::Rgba8Unorm,
                                             TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    auto fresh = m_device->create_texture({"quarn-test-fresh", 3, 2, 1, TextureFormat::Rgba8Unorm, TextureUsage::CopySrc});
    auto depth = m_device->create_texture({"quarn-test-depth", 3, 2, 1, TextureFormat::Depth32Float, TextureUsage::RenderAttachment});
    // A row of 3 texels takes 12 bytes but is laid out with a stride of 256, so an image of 2 rows
    // takes 512 bytes. Three images make 1536: the two layers at 0 and 512, the fresh texture at
    // 1024.
    auto readback = m_device->create_buffer({"quarn-test-readback", 3 * 256 * 2, BufferUsage::MapRead | BufferUsage::CopyDst});
    auto encoder = m_device->create_command_encoder("quarn-test-encoder");
    // The second colour has fractions that land on whole 8-bit values: 0.2 × 255 = 51 and 0.6 ×
    // 255 = 153. That allows an exact comparison below.
    const Color colors[2] = {{1, 0, 0, 1}, {0, 1.0, 0.2, 0.6}};
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        RenderPassDesc pass;
        pass.label = "quarn-test-clear-pass";
        pass.colors.push_back({texture->create_view({layer, 1}), LoadOp::Clear, colors[layer], StoreOp::Store});
        // The same depth texture serves both passes, so it is attached and cleared twice within
        // one encoder. Its contents are not read back; misuse would show in the validation
        // counters.
        pass.depth = DepthAttachment{depth->create_view(), LoadOp::Clear, 1.0f, StoreOp::Store, false};
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        encoder->copy_texture_to_buffer({texture, layer}, {readback, 512ull * layer, 256, 2}, 3, 2);
    }
    // Nothing has drawn or written to this texture, so the zeros expected for image 2 come from
    // the layer and not from the test.
    encoder->copy_texture_to_buffer({fresh, 0}, {readback, 1024, 256, 2}, 3, 2);
    m_device->submit(std::move(encoder));
    auto bytes = read_back(readback);
    const std::uint8_t expected[3][4] = {{255, 0, 0, 255}, {0, 255, 51, 153}, {0, 0, 0, 0}};
    // The index follows the copy layout: image 1, row 1, x 2, channel 3 is byte 512 + 256 + 8 + 3
    // = 779 and should be 153. The padding after the 12 bytes of each row is not compared.
    for (int image = 0; image < 3; ++image)
        for (int row = 0; row < 2; ++row)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(static_cast<std::uint8_t>(bytes[image * 512 + row * 256 + x * 4 + c]), expected[image][c])
                        << image << " " << row << " " << x << " " << c;
}

TEST_F(VulkanDeviceTest, TimestampsResolveAndUnwrittenQueriesReadZero) {
    if (!has(m_device->features(), Features::TimestampQuery))
        GTEST_SKIP() << "the adapter has no timestamp queries";
    // Four queries of 8 bytes fill the 32-byte buffers. The pass writes queries 0 and 1; 2 and 3
    // stay unwritten on purpose.
    auto queries = m_device->create_query_set({"quarn-test-timestamps", QueryType::Timestamp, 4});
    auto resolve = m_device->create_buffer({"quarn-test-resolve", 32, BufferUsage::QueryResolve | BufferUsage::CopySrc});
    auto readback = m_device->create_buffer({"quarn-test-readback", 32, BufferUsage::MapRead | BufferUsage::CopyDst});
    auto target = m_device->create_texture({"quarn-test-target", 4, 4, 1, TextureFormat::Rgba16Float, TextureUsage::RenderAttachment});
    // The second round writes the same queries again. Vulkan requires a query to be reset before
    // it is reused, so one frame alone would not cover that.
    for (int frame = 0; frame < 2; ++frame) {
        auto encoder = m_device->create_command_encoder("quarn-test-encoder");
        RenderPassDesc pass;
        pass.label = "quarn-test-timed-pass";
        pass.colors.push_back({target->create_view(), LoadOp::Clear, {}, StoreOp::Store});
        pass.timestamps = PassTimestampWrites{queries, 0, 1};
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
        encoder->resolve_query_set(queries, 0, 4, resolve, 0);
        encoder->copy_buffer_to_buffer(resolve, 0, readback, 0, 32);
        m_device->submit(std::move(encoder));
        auto bytes = read_back(readback);
        std::uint64_t t[4];
        std::memcpy(t, bytes.data(), 32);
        EXPECT_GT(t[0], 0u);
        // Only the bits in the mask count, as a queue may support fewer than 64 timestamp bits.
        // Equal values are accepted because a short pass can begin and end within one tick.
        EXPECT_GE(t[1] & m_device->timestamp_mask(), t[0] & m_device->timestamp_mask());
        EXPECT_EQ(t[2], 0u);
        EXPECT_EQ(t[3], 0u);
    }
}

TEST_F(VulkanDeviceTest, EncoderTimestampsBracketACopyAndWaitForRetiresOnlyUpToItsSubmission) {
    if (!has(m_device->features(), Features::TimestampQueryInsideEncoders))
        GTEST_SKIP() << "the adapter has no timestamp queries inside encoders";
    auto queries = m_device->create_query_set({"quarn-test-encoder-timestamps", QueryType::Timestamp, 2});
    auto resolve = m_device->create_buffer({"quarn-test-resolve", 16, BufferUsage::QueryResolve | BufferUsage::CopySrc});
    auto readback = m_device->create_buffer({"quarn-test-readback", 16, BufferUsage::MapRead | BufferUsage::CopyDst});
    auto encoder = m_device->create_command_encoder("quarn-test-encoder");
    encoder->write_timestamp(queries, 0);
    // This copy only gives the two timestamps something to enclose: the resolve buffer is filled
    // two commands later. The timestamps reach the readback buffer with the second submission.
    encoder->copy_buffer_to_buffer(resolve, 0, readback, 0, 16);
    encoder->write_timestamp(queries, 1);
    encoder->resolve_query_set(queries, 0, 2, resolve, 0);
    SubmissionIndex first = m_device->submit(std::move(encoder));
    auto copy = m_device->create_command_encoder("quarn-test-encoder");
    copy->copy_buffer_to_buffer(resolve, 0, readback, 0, 16);
    SubmissionIndex second = m_device->submit(std::move(copy));
    // Submission indices rise by one per submit, with no gaps, so that an index can be compared
    // with how far the device has got.
    ASSERT_EQ(second, first + 1);

    // A mapping requested now waits for the second submission, which wait_for(first) need not finish.
    bool mapped = false;
    m_device->map_async(readback, MapMode::Read, 0, 16, [&](std::expected<void, MapError> outcome) {
        EXPECT_TRUE(outcome);
        mapped = true;
    });
    // wait_for has to run mapping callbacks just as wait does, since the flag is checked straight
    // after it without a poll.
    ASSERT_TRUE(m_device->wait_for(second));
    EXPECT_TRUE(mapped);
    ASSERT_TRUE(m_device->wait_for(first));  // already complete: returns at once
    std::uint64_t t[2];
    std::memcpy(t, readback->mapped_range()->data(), 16);
    readback->unmap();
    EXPECT_GT(t[0], 0u);
    EXPECT_GE(t[1] & m_device->timestamp_mask(), t[0] & m_device->timestamp_mask());
}

TEST_F(VulkanDeviceTest, AdapterRefusesLimitsItCannotMeet) {
    Limits too_much;
    // One more than the adapter offers is the smallest request that must fail. No features are
    // asked for, so the limit alone can cause the refusal.
    too_much.max_texture_dimension_2d = m_adapter->limits().max_texture_dimension_2d + 1;
    auto refused = m_adapter->request_device("quarn-test-refused", Features::None, too_much);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "limit max_texture_dimension_2d of " + std::to_string(too_much.max_texture_dimension_2d) +
                  " exceeds the adapter's " + std::to_string(m_adapter->limits().max_texture_dimension_2d));
    // Alignment limits work the other way round: a smaller value promises finer offsets and so
    // asks for more. An adapter that already offers 1 cannot be undercut, hence the condition.
    Limits tight_alignment;
    tight_alignment.min_uniform_buffer_offset_alignment = 1;
    if (m_adapter->limits().min_uniform_buffer_offset_alignment > 1) {
        EXPECT_FALSE(m_adapter->request_device("quarn-test-refused", Features::None, tight_alignment));
    }
}

TEST_F(VulkanDeviceTest, DroppedObjectsOutliveTheirSubmission) {
    auto readback = m_device->create_buffer({"quarn-test-readback", 256, BufferUsage::MapRead | BufferUsage::CopyDst});
    {
        // The test holds the only named references to the source and the encoder inside this
        // block. The layer has to keep the buffer alive until the copy is done; destroying it
        // earlier would be a validation error or spoil the bytes.
        auto source = m_device->create_buffer({"quarn-test-source", 256, BufferUsage::CopySrc | BufferUsage::CopyDst});
        m_device->write_buffer(source, 0, words({7, 8}));
        auto encoder = m_device->create_command_encoder("quarn-test-encoder");
        encoder->copy_buffer_to_buffer(source, 0, readback, 0, 256);
        m_device->submit(std::move(encoder));
    }  // the source is released here, while the copy may still run
    auto bytes = read_back(readback);
    std::uint32_t first[2];
    std::memcpy(first, bytes.data(), 8);
    EXPECT_EQ(first[0], 7u);
    EXPECT_EQ(first[1], 8u);
}

TEST(Limits, UnmetLimitNamesTheFirstMiss) {
    Limits offered;
    offered.max_texture_dimension_2d = 2048;
    offered.min_storage_buffer_offset_alignment = 64;
    Limits requested;
    // transform turns the optional miss into an optional text, and an empty optional does not
    // equal any text, so a missing miss fails the check too. The default request asks for a
    // storage alignment of 0, finer than the 64 offered.
    EXPECT_EQ(unmet_limit(requested, offered).transform(&UnmetLimit::message),
              "limit min_storage_buffer_offset_alignment of 0 is below the adapter's 64");
    // 256 is coarser than the 64 offered, so the request is met: a minimum may be exceeded, while
    // the texture size below is a maximum and may not.
    requested.min_storage_buffer_offset_alignment = 256;
    EXPECT_EQ(unmet_limit(requested, offered), std::nullopt);
    requested.max_texture_dimension_2d = 4096;
    EXPECT_EQ(unmet_limit(requested, offered).transform(&UnmetLimit::message),
              "limit max_texture_dimension_2d of 4096 exceeds the adapter's 2048");
}

// Every refusal of the layer shows the text the program prints for it; a result the layer has no
// name for shows by its number.
TEST(GpuErrors, EachRefusalShowsItsText) {
    using SE = SurfaceError;
    using DE = DeviceRequestError;
    using LE = LayoutLimitError;
    using AE = AllocationError;
    // The errors are built by hand, so driver failures that are hard to provoke are covered
    // without a device. The left side is an owning string, as the error objects are temporaries
    // gone once the table is built; the right side views literals.
    const std::pair<std::string, std::string_view> cases[] = {
        {InstanceError{InstanceError::MissingExtension{"VK_KHR_xcb_surface"}}.message(),
         "the Vulkan instance lacks the extension VK_KHR_xcb_surface"},
        {InstanceError{InstanceError::Driver{VK_ERROR_INCOMPATIBLE_DRIVER}}.message(),
         "vkCreateInstance: VK_ERROR_INCOMPATIBLE_DRIVER"},
        {AdapterError{AdapterError::NoneUsable{}}.message(), "no Vulkan 1.3 adapter with a graphics and compute queue"},
        {AdapterError{AdapterError::NoneCanPresent{3}}.message(),
         "none of the 3 Vulkan adapters can present to the window surface"},
        {SurfaceCreateError{SurfaceCreateError::NoSurfaceExtensions{}}.message(),
         "the instance was made without the window system's surface extensions"},
        {SurfaceCreateError{SurfaceCreateError::WindowSystem{{"X11: BadMatch"}}}.message(), "X11: BadMatch"},
        {DE{DE::NoTimestamps{}}.message(), "the adapter has no timestamp queries"},
        {DE{DE::NoTimestampsInsideEncoders{}}.message(), "the adapter has no timestamp queries inside encoders"},
        {DE{DE::MissingFeature{}}.message(), "the adapter lacks a requested feature"},
        {DE{DE::MissingCoreFeatures{}}.message(),
         "the adapter lacks dynamic rendering, synchronization2, host query reset or separate depth layouts"},
        {DE{DE::Limit{{"max_buffer_size", 9, 8, UnmetLimit::Bound::Maximum}}}.message(),
         "limit max_buffer_size of 9 exceeds the adapter's 8"},
        {DE{DE::Driver{VK_ERROR_OUT_OF_DATE_KHR}}.message(), "vkCreateDevice: VkResult -1000001004"},
        {QueueError{QueueError::Present{VK_ERROR_OUT_OF_HOST_MEMORY}}.message(),
         "vkQueuePresentKHR: VK_ERROR_OUT_OF_HOST_MEMORY"},
        {WaitError{WaitError::Fence{VK_TIMEOUT}}.message(), "vkWaitForFences: VK_TIMEOUT"},
        {WaitError{WaitError::Queue{{QueueError::Submit{VK_ERROR_DEVICE_LOST}}}}.message(),
         "vkQueueSubmit2: VK_ERROR_DEVICE_LOST"},
        {SE{SE::NotVulkanDevice{}}.message(), "a Vulkan surface is configured with a Vulkan device"},
        {SE{SE::NoSwapchainExtension{}}.message(), "the device has no swapchain extension"},
        {SE{SE::ZeroSize{}}.message(), "a surface is configured with a non-zero size"},
        {SE{SE::ViewFormats{}}.message(), "extra view formats are not supported"},
        {SE{SE::CannotPresent{}}.message(), "the device's queue cannot present to the surface"},
        {SE{SE::Capabilities{VK_ERROR_SURFACE_LOST_KHR}}.message(),
         "vkGetPhysicalDeviceSurfaceCapabilitiesKHR: VkResult -1000000000"},
        {SE{SE::UnofferedFormat{TextureFormat::Rgba16Float}}.message(),
         "the surface does not offer the format Rgba16Float"},
        {SE{SE::UnofferedPresentMode{PresentMode::Mailbox}}.message(),
         "the surface does not offer the present mode Mailbox"},
        {SE{SE::UnofferedUsage{}}.message(), "the surface does not offer the texture usage"},
        {SE{SE::UnofferedAlphaMode{}}.message(), "the surface does not offer the alpha mode"},
        {SE{SE::CreateSwapchain{VK_ERROR_INITIALIZATION_FAILED}}.message(),
         "vkCreateSwapchainKHR: VK_ERROR_INITIALIZATION_FAILED"},
        {AE{AE::BufferDriver{"b", 64, AE::Call::CreateBuffer, VK_ERROR_OUT_OF_DEVICE_MEMORY}}.message(),
         "buffer b of 64 B: vkCreateBuffer: VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {AE{AE::BufferDriver{"b", 64, AE::Call::AllocateMemory, VK_ERROR_TOO_MANY_OBJECTS}}.message(),
         "buffer b of 64 B: vkAllocateMemory: VK_ERROR_TOO_MANY_OBJECTS"},
        {AE{AE::BufferDriver{"b", 64, AE::Call::MapMemory, VK_ERROR_OUT_OF_HOST_MEMORY}}.message(),
         "buffer b of 64 B: vkMapMemory: VK_ERROR_OUT_OF_HOST_MEMORY"},
        {AE{AE::BufferNoMemoryType{"b", 64}}.message(), "buffer b of 64 B: no memory type holds it"},
        {AE{AE::BufferOverLargest{"b", 64, 32}}.message(),
         "buffer b of 64 B: exceeds the device's largest allocation of 32 B"},
        {AE{AE::TextureDriver{"t", 4, 2, 3, AE::Call::CreateImage, VK_ERROR_OUT_OF_DEVICE_MEMORY}}.message(),
         "texture t of 4x2x3: vkCreateImage: VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {AE{AE::TextureDriver{"t", 4, 2, 1, AE::Call::BindImageMemory, VK_ERROR_DEVICE_LOST}}.message(),
         "texture t of 4x2x1: vkBindImageMemory: VK_ERROR_DEVICE_LOST"},
        {LE{LE::Bindings{"g", 40, 32}}.message(), "bind group layout g has 40 bindings, the device allows 32"},
        {LE{LE::PerStage{"p", LE::StageBindings::UniformBuffers, 13, 12}}.message(),
         "pipeline layout p has 13 uniform buffers in one stage, the device allows 12"},
        {LE{LE::PerStage{"p", LE::StageBindings::Samplers, 17, 16}}.message(),
         "pipeline layout p has 17 samplers in one stage, the device allows 16"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows all the texts that differ.
    for (const auto& [shown, expected] : cases)
        EXPECT_EQ(shown, expected);
}

} // namespace
} // namespace quarn_gpu
