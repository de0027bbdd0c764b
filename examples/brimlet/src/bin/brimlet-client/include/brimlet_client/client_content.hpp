#pragma once
// What the example game hands to the interactive client beside the session settings: the door,
// the scenario cell shared by the pack view and the scenario events, the screenshot tour and the
// pack view's catalogue answers (item names, tools, blueprints).

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brimlet/animal_view.hpp>
#include <brimlet/item_ids.hpp>
#include <brimlet/pack_view/brimlet_pack_view.hpp>
#include <brimlet/pack_view/pack_view.hpp>
#include <brimlet/player_body_view.hpp>
#include <brimlet/scenario.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>
#include <quarn_client/content_views.hpp>
#include <quarn_client/window/tour/shots.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/query.hpp>

namespace brimlet_client {

/// The example's door: six cells along the panel, ten up, its hinge cell "door.hinge.closed" (218)
/// or "door.hinge.open" (219) and its other cells "door.panel" (220).
inline constexpr quarn_voxel::query::DoorSpec kBrimletDoor{6, 10, 218, 219, 220};

using brimlet::scenario::ScenarioHud;

using quarn_client::Blueprint;
using quarn_client::BlueprintSlot;
using quarn_client::BlueprintView;

using brimlet::pack_view::brimlet_blueprints;
using brimlet::pack_view::item_icon;
using brimlet::pack_view::item_name;
using brimlet::pack_view::kCatalogVersion;
using brimlet::pack_view::tool_for_item;

/// The record moved into the interactive client: the four views (creatures, player bodies, the
/// pack, the scenario events), each shared, with the palette, the audio catalogue, the door and
/// the item numbers of the fire pit and the note.
struct ClientContent {
    std::optional<quarn_voxel::query::DoorSpec> door;
    std::vector<quarn_client::window::ShotStep> shots; ///< the screenshot tour, in order
    std::filesystem::path shots_dir;
    std::optional<float> view_distance;
    std::shared_ptr<ScenarioHud> scenario_events;
    std::shared_ptr<ScenarioHud> pack_scenario; ///< the pack view's holder of the same cell
    bool uncapped = false;
    bool clock_lighting = false;
    std::shared_ptr<const quarn_voxel::MaterialTable> palette; ///< the run-time materials
    std::optional<quarn_client::audio::AudioCatalogue> audio;
    std::shared_ptr<brimlet::pack_view::BrimletPackView> pack_view; ///< reads `pack_scenario`
    std::shared_ptr<brimlet::animal_view::AnimalView> creature_view;
    std::shared_ptr<brimlet::player_view::PlayerBodyView> player_view;
    std::uint16_t fire_pit_item = brimlet::item_ids::kFirePit; ///< 6
    std::uint16_t note_item = brimlet::item_ids::kNote;        ///< 10
};

} // namespace brimlet_client
