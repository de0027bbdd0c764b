#pragma once
// The item icon table of the window: item id → the toolkit texture of its icon, or an entry with
// no texture for an item whose icon is missing or did not decode. It is filled before the HUD
// draws, each item at most once, so that decoding never happens while drawing.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/hud/hud_pictures.hpp>

namespace quarn_client::window::hud {

/// Decodes one icon's PNG bytes into a texture under the label.
using IconLoader =
    std::function<std::expected<TextureHandle, PictureError>(std::span<const std::uint8_t>, std::string_view)>;

class ItemIcons {
public:
    /// Gives every id not yet in the table an entry: its icon decoded and registered as
    /// "item icon", or no texture when the catalogue has no icon for it or decoding failed; a
    /// failure prints "quarn-interactive: item {id}: {error}" on standard error once.
    void ensure(std::span<const std::uint16_t> ids, const ItemCatalogue& catalogue, const IconLoader& load);
    /// The same through the toolkit's PNG loader.
    void ensure(std::span<const std::uint16_t> ids, const ItemCatalogue& catalogue, Ui& ui);

    /// The item's texture; nothing without an entry or without a texture.
    std::optional<TextureHandle> texture(std::uint16_t item) const {
        auto it = m_entries.find(item);
        return it == m_entries.end() ? std::nullopt : it->second;
    }
    bool has_entry(std::uint16_t item) const { return m_entries.contains(item); }
    /// Records a texture for an item directly (artwork already registered).
    void set(std::uint16_t item, std::optional<TextureHandle> texture) { m_entries[item] = texture; }

private:
    std::unordered_map<std::uint16_t, std::optional<TextureHandle>> m_entries;
};

} // namespace quarn_client::window::hud
