#pragma once

namespace quarn_gpu::testsupport {

/// Asks the Vulkan loader for the Khronos validation layer with synchronization validation, for
/// every instance made afterwards in this process (when the layer is installed and the variables
/// are not already set). Returns whether the layer will be loaded.
bool request_validation_layers();

} // namespace quarn_gpu::testsupport
