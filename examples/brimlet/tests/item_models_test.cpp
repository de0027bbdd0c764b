/*
 * Checks how embedded voxel assets become the world models of items. Each test hands a list of
 * item assets to the model builder and examines what comes back: the boxes per item, the shared
 * tint table and the list of items that fell back to a placeholder. Synthetic assets are written
 * chunk by chunk and either swapped in for the Log's bytes or passed alone, so a single failure
 * can be set against an otherwise normal build. Log output goes through process-wide sinks, which
 * a scoped helper redirects into a string and resets when it goes out of scope.
 */
#include <brimlet/pack_view/brimlet_pack_view.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <brimlet/game.hpp>
#include <brimlet/item_ids.hpp>
#include <qnvx_writer.hpp>
#include <quarn_asset/asset.hpp>
#include <quarn_core/log.hpp>

namespace {

namespace bpv = brimlet::pack_view;
namespace ids = brimlet::item_ids;

// Collects the log lines of one test.
struct ItemModelsLog {
    // The sink writes into this stream by reference, so the destructor has to drop the sinks
    // before the stream is destroyed.
    std::ostringstream out;
    ItemModelsLog() {
        quarn_core::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
        quarn_core::log::set_filter("info");
    }
    ~ItemModelsLog() { quarn_core::log::set_sinks({}); }
    std::vector<std::string> lines() {
        // Flushing first pushes out lines the logger may still hold; without it the stream could
        // be read too early.
        quarn_core::log::flush();
        std::vector<std::string> all;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        return all;
    }
};

// One part of 6.25 cm cells named "Odd", with the given runs.
std::vector<std::uint8_t> item_models_asset(std::uint8_t cell_size_code, std::vector<std::string> keys,
                                            std::vector<qnvx_test::Run> runs,
                                            std::vector<qnvx_test::PartRec> parts = {qnvx_test::PartRec{}}) {
    qnvx_test::Meta meta;
    meta.name = "Odd";
    meta.cell_size_code = cell_size_code;
    qnvx_test::File file;
    file.chunks = {{"META", qnvx_test::meta(meta)},
                   {"MTRL", qnvx_test::mtrl(keys)},
                   {"PALT", qnvx_test::palt({{10, 20, 30}})},
                   {"PART", qnvx_test::part(parts)},
                   {"VOXL", qnvx_test::voxl(runs)}};
    return qnvx_test::write(file);
}

// The example's assets with the Log's replaced by `bytes`, or left out when empty is asked for.
std::vector<bpv::ItemAsset> item_models_with_log(std::span<const std::uint8_t> bytes, bool drop = false) {
    auto assets = bpv::brimlet_item_assets();
    for (auto it = assets.begin(); it != assets.end(); ++it)
        if (it->item == ids::kLog) {
            // Dropping the entry leaves the item without an asset, while replacing it keeps its
            // place in the order, so the other items are built as before.
            if (drop)
                assets.erase(it);
            else
                it->bytes = bytes;
            // Erasing invalidates the iterator, so the loop has to stop here.
            break;
        }
    return assets;
}

float item_models_bottom(std::span<const quarn_client::ItemVoxel> model) {
    // An empty model gives infinity, which fails the callers' comparison with 0 instead of passing
    // unnoticed.
    float lo = INFINITY;
    for (const auto& v : model)
        lo = std::min(lo, v.center[1] - v.size[1] / 2);
    return lo;
}

TEST(ItemModels, EveryEmbeddedAssetBuildsWithoutFallback) {
    const auto assets = bpv::brimlet_item_assets();
    ASSERT_EQ(assets.size(), 8u);
    // Item 9 comes twice because its model is made of two assets; the second, at index 3, carries
    // the cell offset checked below.
    const std::uint16_t order[] = {7, 8, 9, 9, 10, 5, 1, 3};
    for (std::size_t i = 0; i < assets.size(); ++i) {
        EXPECT_EQ(assets[i].item, order[i]);
        const auto parsed = quarn_asset::Asset::parse(assets[i].bytes);
        ASSERT_TRUE(parsed.has_value()) << i << ": " << parsed.error().message();
        EXPECT_EQ(parsed->cell_size_code, 1) << parsed->name;
        EXPECT_EQ(parsed->parts.size(), 1u) << parsed->name;
    }
    EXPECT_EQ(assets[3].offset_cells, (std::array<std::int32_t, 3>{3, 2, 1}));

    ItemModelsLog log;
    const bpv::ItemModels m = bpv::build_item_models(assets);
    EXPECT_TRUE(m.fallbacks.empty());
    EXPECT_TRUE(log.lines().empty());
    const auto palette = brimlet::game::brimlet_palette();
    // Item 6 has no asset in the list above, yet it must have a model: it is put together from the
    // stone and stick models, as the last check shows.
    for (const std::uint16_t item : {1, 3, 5, 6, 7, 8, 9, 10}) {
        const auto& model = m.models.at(item);
        ASSERT_FALSE(model.empty()) << item;
        EXPECT_NE(model, bpv::placeholder_model(item)) << item;
        EXPECT_NEAR(item_models_bottom(model), 0.0f, 1e-6f) << item;
        for (const auto& v : model) {
            EXPECT_NE(palette.get(static_cast<quarn_voxel::MaterialId>(v.material)), nullptr) << item;
            // Item cells are tinted by their asset, so every tint lies before the flame colours.
            ASSERT_TRUE(v.tint.has_value()) << item;
            EXPECT_LT(*v.tint, m.flame_palette) << item;
            EXPECT_EQ(m.tints[*v.tint].material, v.material) << item;
        }
    }
    // A colour shared by several items must be stored once. Only the entries before the flame
    // colours are searched, so a flame colour equal to an item tint does not count as a duplicate.
    for (std::size_t i = 0; i < m.flame_palette; ++i)
        EXPECT_EQ(std::count(m.tints.begin(), m.tints.begin() + m.flame_palette, m.tints[i]), 1) << i;
    // The log lies 14 cells long along x; the needle sits two cells up, on the compass face.
    float log_lo = INFINITY, log_hi = -INFINITY;
    for (const auto& v : m.models.at(ids::kLog)) {
        log_lo = std::min(log_lo, v.center[0] - v.size[0] / 2);
        log_hi = std::max(log_hi, v.center[0] + v.size[0] / 2);
    }
    EXPECT_NEAR(log_lo, -7 * 0.0625f, 1e-6f);
    EXPECT_NEAR(log_hi, 7 * 0.0625f, 1e-6f);
    const auto& compass = m.models.at(ids::kCompass);
    // A needle one cell thick, two cells up, has its centre at 2.5 cells, and compass cells are
    // drawn 0.015625 wide: 2.5 × 0.015625 = 0.0390625.
    EXPECT_TRUE(std::any_of(compass.begin(), compass.end(),
                            [](const auto& v) { return std::fabs(v.center[1] - 2.5f * 0.015625f) < 1e-7f; }));
    EXPECT_EQ(m.models.at(ids::kFirePit).size(),
              6 * m.models.at(ids::kStone).size() + 3 * m.models.at(ids::kStick).size());
}

TEST(ItemModels, AFailedItemTakesItsPlaceholderOnce) {
    using qnvx_test::PartRec;
    using qnvx_test::Run;
    const std::vector<PartRec> two_parts{PartRec{}, PartRec{2, 1, "lid"}};
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"quarter-metre cells", item_models_asset(0, {"wood.oak"}, {Run{}}), "Odd: expected 6.25 cm cells"},
        {"two parts", item_models_asset(1, {"wood.oak"}, {Run{}}, two_parts),
         "Odd: articulated item models are unsupported"},
        // The first run is good and tinted: its tint must not outlive the failed item.
        {"unmapped key",
         item_models_asset(1, {"copper", "wood.oak"}, {Run{1, 0, 0, 0, 2, 2, 1}, Run{1, 0, 0, 1, 2, 1, 0}}),
         "Odd: unmapped material copper"},
        {"marker key", item_models_asset(1, {"water"}, {Run{}}), "Odd: unmapped material water"},
        {"unreadable", {}, ""},
    };
    // The baseline is a build that never saw the Log. It is made before the loop so that nothing
    // it logs can be counted in a case's capture.
    const auto without_log = bpv::build_item_models(item_models_with_log({}, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture per case keeps the count of one line below from including earlier cases.
        ItemModelsLog log;
        const auto m = bpv::build_item_models(item_models_with_log(c.bytes));
        EXPECT_EQ(m.fallbacks, (std::vector<std::uint16_t>{ids::kLog}));
        EXPECT_EQ(m.models.at(ids::kLog), bpv::placeholder_model(ids::kLog));
        // Tints are referred to by index, so a leftover entry from the failed asset would also
        // shift the indices of items and flames that follow it.
        EXPECT_EQ(m.tints, without_log.tints);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("brimlet::pack_view"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("world item model failed to load; drawing the placeholder"), std::string::npos);
        EXPECT_NE(lines[0].find("item=1"), std::string::npos) << lines[0];
        // A case without its own text is matched by the prefix put before the reader's error,
        // which leaves the reader free to word the rest.
        const std::string error = c.error.empty() ? "invalid QNVX asset: " : c.error;
        EXPECT_NE(lines[0].find("error=" + error), std::string::npos) << lines[0];
    }
}

TEST(ItemModels, AssetsLieWithTheirSmallestExtentUpright) {
    struct Case {
        std::int32_t x, y, z;
        float upright; // the boxes' edge along y, in cells
    };
    // 3 x 10 x 5 stands its x axis up, so each x run becomes a column; 10 x 3 x 5 lies as it is.
    const Case cases[] = {{3, 10, 5, 3.0f}, {10, 3, 5, 1.0f}};
    for (const auto& c : cases) {
        // One run of c.x cells for each (y, z) pair fills the block: 10 × 5 = 50 runs for the
        // first case and 3 × 5 = 15 for the second.
        std::vector<qnvx_test::Run> runs;
        for (std::int32_t z = 0; z < c.z; ++z)
            for (std::int32_t y = 0; y < c.y; ++y)
                runs.push_back({1, 0, y, z, static_cast<std::uint32_t>(c.x), 1, 0});
        const auto bytes = item_models_asset(1, {"stone.granite"}, runs);
        // The asset only views the bytes, so the vector above must stay alive until the build is
        // done.
        const bpv::ItemAsset asset{ids::kShovel, bytes, {}};
        const auto m = bpv::build_item_models(std::span(&asset, 1));
        ASSERT_TRUE(m.fallbacks.empty()) << c.x;
        const auto& model = m.models.at(ids::kShovel);
        // Turning the asset must neither merge nor split runs, so there is still one box per run.
        ASSERT_EQ(model.size(), static_cast<std::size_t>(c.y * c.z));
        for (const auto& v : model) {
            // In the first case the 3-cell runs stand up, 3 × 0.0625 = 0.1875 high; in the second
            // they lie along x and are one cell, 0.0625, high.
            EXPECT_FLOAT_EQ(v.size[1], c.upright * 0.0625f) << c.x;
            EXPECT_EQ(v.material, 1u);
            // The last field of each run is colour 0, which stands for no tint; colours count from
            // 1.
            EXPECT_FALSE(v.tint.has_value());
        }
        EXPECT_NEAR(item_models_bottom(model), 0.0f, 1e-6f);
    }
}

} // namespace
