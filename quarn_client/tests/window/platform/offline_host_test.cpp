/*
 * Runs the bounded frame application against a scripted event loop and a fake GPU, so neither a
 * display nor a driver is needed. A test prepares the fake instance, runs the application with a
 * frame limit and a script, and then compares three things: the outcome, the records the
 * application wrote, and the calls the fake device noted. The fake instance and the record text
 * belong to the test's fixture and outlive the application, so they can be read after it is gone.
 */
#include <quarn_client/window/platform/offline_host.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_client/window/platform/scripted_event_loop.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_client::window {
namespace {

using quarn_gpu::AcquireStatus;
using quarn_gpu::TextureFormat;
namespace fake = quarn_gpu::testsupport;

// Collects the application's records in a string owned by the caller. It holds only a reference,
// so the string must outlive the application that owns this writer.
class OfflineHostRecords final : public quarn_core::RecordWriter {
public:
    explicit OfflineHostRecords(std::string& text) : m_text(text) {}
    std::expected<std::size_t, std::error_code> write_some(std::span<const char> bytes) override {
        m_text.append(bytes.data(), bytes.size());
        // Reports the whole span as written, so the caller has no remainder to write again.
        return bytes.size();
    }

private:
    std::string& m_text;
};

// "event: detail" per record, read from the JSON lines by their fixed key order.
std::vector<std::string> offline_host_events(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find("\"event\":\"", at)) != std::string::npos) {
        // Skips the 9 characters of the key, its colon and the opening quote, which leaves the
        // position at the value. The next search starts from there and cannot find the same record
        // again.
        at += 9;
        // Reads up to the next quote, so it fits values that contain no escaped quotes.
        std::string line = text.substr(at, text.find('"', at) - at);
        std::size_t end_of_line = text.find('\n', at);
        std::size_t detail = text.find("\"detail\":\"", at);
        // A detail past the end of the line belongs to a later record. If the last line has no
        // newline, end_of_line is npos, the largest value, and the comparison still holds.
        if (detail != std::string::npos && detail < end_of_line) {
            detail += 10;
            line += ": " + text.substr(detail, text.find('"', detail) - detail);
        }
        out.push_back(line);
    }
    return out;
}

struct OfflineHostRun {
    // Shared with the application through the factory, so a test can set surface outcomes and
    // formats before run() and inspect the same fakes afterwards.
    std::shared_ptr<fake::FakeInstance> instance = std::make_shared<fake::FakeInstance>();
    std::string records;
    std::optional<ClientRunError> outcome;
    std::uint64_t presented = 0;
    bool resize_observed = false;
    std::optional<quarn_gpu::SurfaceConfiguration> configuration;

    void run(BoundedFrameOptions options, std::vector<ScriptedStep> script = {}) {
        ScriptedEventLoop loop(std::move(script));
        loop.max_rounds = 100;
        // Ignores the requested extensions and hands over the instance the test has already
        // prepared.
        auto factory = [this](const std::vector<std::string>&)
            -> std::expected<std::shared_ptr<quarn_gpu::Instance>, quarn_gpu::InstanceError> { return instance; };
        BoundedFrameApp app(options, std::make_unique<OfflineHostRecords>(records), factory);
        loop.run(app);
        // The application is local to this function, so what the tests need is copied into the
        // fixture before it is destroyed.
        outcome = app.take_outcome();
        presented = app.presented_frames();
        resize_observed = app.scripted_resize_observed();
        configuration = app.configuration();
    }
    // Valid only after a run that got as far as making a device; otherwise at() throws.
    fake::FakeDevice& device() { return *instance->adapters.at(0)->devices.at(0).second; }
    std::vector<std::string> events() const { return offline_host_events(records); }
};

TEST(OfflineHost, EachAcquisitionOutcomeActsAsTheTableSays) {
    struct Case {
        AcquireStatus first;
        std::size_t configures;  // the set-up's, plus one when the outcome reconfigures
        bool fails;
    };
    const Case cases[] = {
        {AcquireStatus::Success, 1, false},  {AcquireStatus::Suboptimal, 2, false}, {AcquireStatus::Timeout, 1, false},
        {AcquireStatus::Occluded, 1, false}, {AcquireStatus::Outdated, 2, false},   {AcquireStatus::Lost, 2, false},
        {AcquireStatus::Validation, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        OfflineHostRun host;
        // Scripts the first acquisition only. The expectations below rely on the one after it
        // succeeding.
        host.instance->surface->outcomes = {c.first};
        host.run({1, false});
        auto& device = host.device();
        EXPECT_EQ(device.recorded<fake::FakeConfigure>().size(), c.configures);
        if (c.fails) {
            // A validation error ends the run at once: the surface is not configured again, no
            // second acquisition is tried and nothing is presented.
            ASSERT_TRUE(host.outcome);
            EXPECT_TRUE(host.outcome->is<ClientRunError::Render>());
            EXPECT_EQ(host.events(), (std::vector<std::string>{
                                         "ready: adapter=quarn fake adapter; backend=Vulkan",
                                         "failed: rendering failed: surface acquisition validation error"}));
            EXPECT_EQ(host.presented, 0u);
            EXPECT_EQ(host.instance->surface->acquisitions, 1u);
            continue;
        }
        EXPECT_FALSE(host.outcome);
        // Only a presented frame counts: a first outcome without one costs a second acquisition.
        EXPECT_EQ(host.presented, 1u);
        // Outdated, for example, costs two configures and two acquisitions for one present, while
        // Timeout costs two acquisitions with the set-up's single configure.
        EXPECT_EQ(host.instance->surface->acquisitions, c.first == AcquireStatus::Success ? 1u : 2u);
        EXPECT_EQ(host.instance->surface->presents, 1u);
        EXPECT_EQ(host.events().back(), "stopped: bounded_frame_run_complete; presented_frames=1; scripted_resize_observed=false");
        auto passes = device.recorded<fake::FakePass>();
        // One pass for the whole run: even a suboptimal image, which could be drawn to, is given
        // up without rendering.
        ASSERT_EQ(passes.size(), 1u);
        EXPECT_EQ(passes[0].label, "quarn-clear-pass");
        EXPECT_EQ(passes[0].colors.at(0).load, quarn_gpu::LoadOp::Clear);
        EXPECT_EQ(device.recorded<fake::FakeSubmit>().at(0).encoder, "quarn-clear-encoder");
    }
}

TEST(OfflineHost, SetUpConfiguresTheSurfaceAndChoosesItsFormat) {
    using F = TextureFormat;
    struct Case {
        std::vector<F> formats;
        std::optional<F> chosen;
    };
    // An sRGB format wins even when it is listed second; with none on offer the first format is
    // taken; an empty list fails the set-up.
    const Case cases[] = {
        {{F::Bgra8Unorm, F::Bgra8UnormSrgb}, F::Bgra8UnormSrgb},
        {{F::Rgba8Unorm, F::Bgra8Unorm}, F::Rgba8Unorm},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        OfflineHostRun host;
        host.instance->surface->offered.formats = c.formats;
        // Opaque is deliberately second: the configuration is expected to take the first mode
        // offered, so the order here decides the result.
        host.instance->surface->offered.alpha_modes = {quarn_gpu::CompositeAlphaMode::PostMultiplied,
                                                       quarn_gpu::CompositeAlphaMode::Opaque};
        host.run({1, false});
        // Holds for the case without formats too, so the device has already been made when the
        // missing format stops the set-up.
        ASSERT_EQ(host.instance->adapters[0]->devices.size(), 1u);
        EXPECT_EQ(host.instance->adapters[0]->devices[0].first, "quarn-client-device");
        EXPECT_EQ(host.instance->adapters[0]->devices[0].second->features(), quarn_gpu::Features::None);
        if (!c.chosen) {
            ASSERT_TRUE(host.outcome);
            EXPECT_TRUE(host.outcome->is<ClientRunError::Gpu>());
            // There is no ready record before the failure, because that one is written only once
            // the set-up has succeeded.
            EXPECT_EQ(host.events(), (std::vector<std::string>{
                                         "failed: GPU initialization failed: surface exposes no texture format"}));
            continue;
        }
        ASSERT_TRUE(host.configuration);
        const auto& config = *host.configuration;
        EXPECT_EQ(config.format, *c.chosen);
        EXPECT_EQ(config.usage, quarn_gpu::TextureUsage::RenderAttachment);
        EXPECT_EQ(config.present_mode, quarn_gpu::PresentMode::Fifo);
        EXPECT_EQ(config.desired_maximum_frame_latency, 2u);
        EXPECT_EQ(config.alpha_mode, quarn_gpu::CompositeAlphaMode::PostMultiplied);
        EXPECT_EQ(config.width, 1280u);
        EXPECT_EQ(config.height, 720u);
        EXPECT_TRUE(config.view_formats.empty());
    }
}

TEST(OfflineHost, AScriptedCloseStopsWithTheFramesSoFarAndNothingAfter) {
    OfflineHostRun host;
    // Without a frame limit only the close ends the run. The two idle steps let two frames be
    // presented, and a second close, if it were delivered, could add a record after the stop.
    host.run({std::nullopt, false}, {ScriptedIdle{}, ScriptedIdle{}, WindowEvent{events::CloseRequested{}},
                                     WindowEvent{events::CloseRequested{}}});
    EXPECT_FALSE(host.outcome);
    EXPECT_EQ(host.events(), (std::vector<std::string>{"ready: adapter=quarn fake adapter; backend=Vulkan",
                                                        "stopped: window_closed; presented_frames=2; "
                                                        "scripted_resize_observed=false"}));
}

TEST(OfflineHost, ResizesReconfigureOnlyWithASizeAndOnlyTheScriptedOneIsObserved) {
    // Unscripted: a 960 × 540 resize reconfigures but is not the scripted one; 0 × 600 changes nothing.
    OfflineHostRun plain;
    plain.run({std::nullopt, false}, {WindowEvent{events::Resized{{0, 600}}}, WindowEvent{events::Resized{{960, 540}}},
                                      WindowEvent{events::CloseRequested{}}});
    auto configures = plain.device().recorded<fake::FakeConfigure>();
    // One configure from the set-up and one from the 960 x 540 resize; a third would mean the zero
    // width had been used.
    ASSERT_EQ(configures.size(), 2u);
    EXPECT_EQ(configures[1].configuration.width, 960u);
    EXPECT_FALSE(plain.resize_observed);
    // The frame drawn between the resize and the close already has the new width.
    EXPECT_EQ(plain.device().recorded<fake::FakePresent>().back().width, 960u);

    OfflineHostRun scripted;
    // The script is empty, so the resize seen here is the loop's answer to a size the application
    // asked for itself.
    scripted.run({1, true});
    EXPECT_TRUE(scripted.resize_observed);
    EXPECT_EQ(scripted.instance->surface->configuration()->height, 540u);
    EXPECT_EQ(scripted.events().back(),
              "stopped: bounded_frame_run_complete; presented_frames=1; scripted_resize_observed=true");
}

TEST(OfflineHost, AWindowThatCannotBeMadeFailsAsAGpuInitialisation) {
    OfflineHostRun host;
    // The loop is built by hand because the refusal has to be set on it before the run, and the
    // fixture's run() makes a loop of its own.
    ScriptedEventLoop loop;
    loop.refuse_windows = "X11: no window today";
    auto factory = [&](const std::vector<std::string>&)
        -> std::expected<std::shared_ptr<quarn_gpu::Instance>, quarn_gpu::InstanceError> { return host.instance; };
    BoundedFrameApp app({1, false}, std::make_unique<OfflineHostRecords>(host.records), factory);
    loop.run(app);
    ASSERT_TRUE(app.outcome());
    EXPECT_EQ(app.outcome()->message(), "GPU initialization failed: X11: no window today");
    // The failure is the sole record: no ready comes before it and no stop after it.
    EXPECT_EQ(host.events(), (std::vector<std::string>{"failed: GPU initialization failed: X11: no window today"}));
}

} // namespace
} // namespace quarn_client::window
