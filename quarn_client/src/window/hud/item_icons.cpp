/*
 * Loads the icon texture of an item the first time its id is asked for and remembers the outcome.
 * The second overload supplies load_png_texture as the loader.
 */
#include <quarn_client/window/hud/item_icons.hpp>

#include <cstdio>

#include <fmt/format.h>

namespace quarn_client::window::hud {

void ItemIcons::ensure(std::span<const std::uint16_t> ids, const ItemCatalogue& catalogue, const IconLoader& load) {
    for (std::uint16_t id : ids) {
        if (m_entries.contains(id))
            continue;
        std::optional<TextureHandle> texture;
        if (auto bytes = catalogue.item_icon(id)) {
            auto loaded = load(*bytes, "item icon");
            if (loaded)
                texture = *loaded;
            else
                fmt::print(stderr, "quarn-interactive: item {}: {}\n", id, loaded.error().message());
        }
        // A missing icon or failed load is stored as empty too, so it is neither retried nor
        // logged again.
        m_entries.emplace(id, texture);
    }
}

void ItemIcons::ensure(std::span<const std::uint16_t> ids, const ItemCatalogue& catalogue, Ui& ui) {
    ensure(ids, catalogue, [&ui](std::span<const std::uint8_t> bytes, std::string_view label) {
        return load_png_texture(ui, bytes, label);
    });
}

} // namespace quarn_client::window::hud
