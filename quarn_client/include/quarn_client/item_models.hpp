#pragma once
// The voxel models of items as the example content gives them: what the window asks of the pack
// view to draw items lying in the world and burning fires.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn_client {

/// One cube of an item model (32 bytes): palette flag, palette material index, offset and size
/// in metres (model space), fixed material id.
struct ModelPart {
    /// Set: the material is the palette entry `palette_material` after the pack's base index.
    std::uint8_t palette = 0;
    std::uint16_t palette_material = 0;
    std::array<float, 3> offset{};
    std::array<float, 3> size{};
    std::uint32_t fixed_material = 0;
    friend bool operator==(const ModelPart&, const ModelPart&) = default;
};
static_assert(sizeof(ModelPart) == 32);

/// The models of the content's items (the pack view provides them).
class ItemModelView {
public:
    virtual ~ItemModelView() = default;
    /// The item's model parts; empty for an id without a model. Owned by the view.
    virtual std::span<const ModelPart> item_model(std::uint16_t item) const = 0;
    /// Appends the further parts of a world item at this moment (the flames of a burning fire).
    virtual void world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                                      std::vector<ModelPart>& out) const = 0;
};

} // namespace quarn_client
