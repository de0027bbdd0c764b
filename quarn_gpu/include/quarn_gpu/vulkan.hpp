#pragma once
// The Vulkan 1.3 back end: an instance, its adapters (physical devices) and their devices.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/surface.hpp>

namespace quarn_gpu {

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual const AdapterInfo& info() const = 0;
    virtual Features features() const = 0;
    /// The adapter's limits; limits without a Vulkan counterpart read as the largest value.
    virtual const Limits& limits() const = 0;
    /// A device with exactly these features, refused with DeviceRequestError when the adapter lacks
    /// a feature or cannot meet a limit.
    virtual std::expected<std::shared_ptr<Device>, DeviceRequestError>
    request_device(std::string_view label, Features features, const Limits& limits) = 0;
};

/// Why no adapter can serve a window's surface.
struct AdapterError {
    /// "no Vulkan 1.3 adapter with a graphics and compute queue".
    struct NoneUsable {
        friend bool operator==(const NoneUsable&, const NoneUsable&) = default;
    };
    /// "none of the {adapters} Vulkan adapters can present to the window surface".
    struct NoneCanPresent {
        std::size_t adapters = 0;
        friend bool operator==(const NoneCanPresent&, const NoneCanPresent&) = default;
    };

    std::variant<NoneUsable, NoneCanPresent> value;

    std::string message() const;
    friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

/// A window surface the instance could not make.
struct SurfaceCreateError {
    /// "the instance was made without the window system's surface extensions".
    struct NoSurfaceExtensions {
        friend bool operator==(const NoSurfaceExtensions&, const NoSurfaceExtensions&) = default;
    };
    /// The window system refused; its reason unchanged.
    struct WindowSystem {
        SurfaceTargetError error;
        friend bool operator==(const WindowSystem&, const WindowSystem&) = default;
    };

    std::variant<NoSurfaceExtensions, WindowSystem> value;

    std::string message() const;
    friend bool operator==(const SurfaceCreateError&, const SurfaceCreateError&) = default;
};

class Instance {
public:
    virtual ~Instance() = default;
    /// Adapters that offer Vulkan 1.3 with a graphics and compute queue.
    virtual std::vector<std::shared_ptr<Adapter>> enumerate_adapters() = 0;
    /// Adapters as above whose queue can also present to the surface.
    virtual std::vector<std::shared_ptr<Adapter>> enumerate_adapters(const Surface& compatible) = 0;
    /// The most capable adapter: discrete, then integrated, virtual and CPU devices; none when the
    /// instance has no usable adapter.
    std::shared_ptr<Adapter> request_adapter();
    /// The most capable adapter that can present to the surface.
    std::shared_ptr<Adapter> request_adapter(const Surface& compatible);
    /// The same, or why there is none. Errors: NoneUsable (no adapter at all) or NoneCanPresent.
    std::expected<std::shared_ptr<Adapter>, AdapterError> adapter_for(const Surface& compatible);
    /// A surface for a window. Errors: NoSurfaceExtensions, or the window system's refusal.
    virtual std::expected<std::shared_ptr<Surface>, SurfaceCreateError> create_surface(SurfaceTarget target) = 0;
};

struct InstanceDesc {
    /// Instance extensions the window system needs for its surfaces.
    std::vector<std::string> extensions;
};

/// A Vulkan instance that could not be made.
struct InstanceError {
    /// "the Vulkan instance lacks the extension {name}".
    struct MissingExtension {
        std::string name;
        friend bool operator==(const MissingExtension&, const MissingExtension&) = default;
    };
    /// "vkCreateInstance: {result}", the loader's VkResult by its name.
    struct Driver {
        std::int32_t result = 0;
        friend bool operator==(const Driver&, const Driver&) = default;
    };

    std::variant<MissingExtension, Driver> value;

    std::string message() const;
    friend bool operator==(const InstanceError&, const InstanceError&) = default;
};

/// A Vulkan instance without layers of its own (validation comes from the loader's environment).
/// Errors: MissingExtension for a requested extension the loader lacks, Driver when the loader refuses.
std::expected<std::shared_ptr<Instance>, InstanceError> create_vulkan_instance();
std::expected<std::shared_ptr<Instance>, InstanceError> create_vulkan_instance(const InstanceDesc& desc);

/// The first limit of `requested` the adapter's `offered` limits do not meet.
std::optional<UnmetLimit> unmet_limit(const Limits& requested, const Limits& offered);

} // namespace quarn_gpu
