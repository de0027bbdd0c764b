// The run error keeps the typed cause it comes from: its text is the cause's own behind the
// variant's fixed words, and the exit code follows the variant.

#include <quarn_client/window/platform/client_run_error.hpp>

#include <gtest/gtest.h>

namespace quarn_client::window {
namespace {

TEST(ClientRunError, TypedCausesKeepTheirTextsAndPickTheExitCode) {
    struct Case {
        ClientRunError error;
        std::string message;
        int exit_code;
    };
    using quarn_gpu::AdapterError;
    using quarn_gpu::SurfaceError;
    const std::vector<Case> cases{
        {ClientRunError::gpu(AdapterError{AdapterError::NoneCanPresent{2}}),
         "GPU initialization failed: none of the 2 Vulkan adapters can present to the window surface", 3},
        {ClientRunError::gpu(SurfaceError{SurfaceError::CannotPresent{}}),
         "GPU initialization failed: the device's queue cannot present to the surface", 3},
        {ClientRunError::gpu(NoSurfaceFormat{}), "GPU initialization failed: surface exposes no texture format", 3},
        {ClientRunError::gpu(ThreadStartFailed{"spawning network thread", "Resource temporarily unavailable"}),
         "GPU initialization failed: spawning network thread: Resource temporarily unavailable", 3},
        {ClientRunError::gpu(CreateWindowError{CreateWindowError::Refused{"no display"}}),
         "GPU initialization failed: no display", 3},
        {ClientRunError::render(AcquireValidation{}), "rendering failed: surface acquisition validation error", 1},
        {ClientRunError::render(std::string("foliage worker: gone")), "rendering failed: foliage worker: gone", 1},
        // A window the window system cannot make fails the set-up, whatever size was asked.
        {ClientRunError::gpu(CreateWindowError{CreateWindowError::TooLarge{40000, 300, 32767}}),
         "GPU initialization failed: the window system could not create a window of 40000 x 300 pixels (at most "
         "32767 per side)",
         3},
        {ClientRunError::session_thread_panicked(), "network session thread panicked", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.exit_code(), c.exit_code) << c.message;
    }
    const ClientRunError adapter = ClientRunError::gpu(AdapterError{AdapterError::NoneUsable{}});
    const auto& cause = std::get<ClientRunError::Gpu>(adapter.value).cause;
    EXPECT_TRUE(std::holds_alternative<AdapterError>(cause));
}

} // namespace
} // namespace quarn_client::window
