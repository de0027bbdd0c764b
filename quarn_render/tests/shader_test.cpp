#include <quarn_render/shaders/kFullscreenVertex.hpp>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

TEST(EmbeddedShaders, AreSpirvModules) {
    static_assert(sizeof(shaders::kFullscreenVertex) >= 20);
    EXPECT_EQ(shaders::kFullscreenVertex[0], 0x07230203u);  // SPIR-V magic number
    EXPECT_GE(shaders::kFullscreenVertex[1], 0x00010000u);  // version 1.x
}

} // namespace
} // namespace quarn_render
