#pragma once
// An item catalogue for tests and benchmarks: names, icon bytes and blueprints set per case.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <quarn_client/content_views.hpp>

namespace quarn_client::window::hud {

class FakeCatalogue final : public ItemCatalogue {
public:
    std::map<std::uint16_t, std::string> names;
    std::map<std::uint16_t, std::vector<std::uint8_t>> icons;
    std::vector<Blueprint> book;
    std::uint32_t version = 2;
    /// How many times each icon was asked for.
    mutable std::map<std::uint16_t, int> icon_requests;

    std::optional<std::string_view> item_name(std::uint16_t item) const override {
        auto it = names.find(item);
        return it == names.end() ? std::nullopt : std::optional<std::string_view>(it->second);
    }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t item) const override {
        ++icon_requests[item];
        auto it = icons.find(item);
        return it == icons.end() ? std::nullopt : std::optional<std::span<const std::uint8_t>>(it->second);
    }
    std::span<const Blueprint> blueprints() const override { return book; }
    std::uint32_t catalog_version() const override { return version; }
};

} // namespace quarn_client::window::hud
