#include <quarn_client/window/world_item_cubes.hpp>

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace qw = quarn_client::window;
using quarn_client::ModelPart;
using quarn_protocol::WorldItem;

namespace {

constexpr std::uint16_t kItemCubesStone = 1;    // a model of two parts
constexpr std::uint16_t kItemCubesFirePit = 2;  // no model of its own

// Item 1's model and one flame part per call, recording what it was asked.
class ItemCubesModels final : public quarn_client::PackView {
public:
    // The catalogue side is not drawn here.
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const quarn_client::Blueprint> blueprints() const override { return {}; }
    std::uint32_t catalog_version() const override { return 1; }
    // Nor is an item in hand.
    std::string debug() const override { return "ItemCubesModels"; }
    quarn_client::HeldItemPanel held_item_panel(std::uint16_t) const override { return {}; }
    std::vector<quarn_client::MaterialColour> material_colours() const override { return {}; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t) const override { return std::nullopt; }
    // The span points into this object, so it holds only while the fake lives. Any other item gets
    // an empty span, which is how the fire pit adds no model cubes.
    std::span<const ModelPart> item_model(std::uint16_t item) const override {
        if (item == kItemCubesStone)
            return m_stone;
        return {};
    }
    void world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t instance,
                              std::vector<ModelPart>& out) const override {
        asked.push_back({item, fuel, seconds, instance});
        // Material 900 differs from what the model's parts can yield here, so a test can tell the
        // flame cube from them.
        out.push_back(ModelPart{0, 0, {0, 0.5f, 0}, {0.2f, 0.2f, 0.2f}, 900});
    }
    struct Asked {
        std::uint16_t item;
        float fuel;
        float seconds;
        std::uint64_t instance;
        friend bool operator==(const Asked&, const Asked&) = default;
    };
    // Mutable because the overridden method that logs here is const.
    mutable std::vector<Asked> asked;

private:
    // The first part sits one metre off the vertical axis, so a yaw moves it; its fixed material 0
    // leaves the choice to palette index 2. The second sits on the axis and carries both an index
    // (5) and a fixed material (77), to show which one wins.
    std::array<ModelPart, 2> m_stone{ModelPart{1, 2, {1, 0, 0}, {0.1f, 0.2f, 0.3f}, 0},
                                     ModelPart{0, 5, {0, 0.25f, 0}, {0.5f, 0.5f, 0.5f}, 77}};
};

} // namespace

TEST(WorldItemCubes, FlamesOnlyForFuelledFiresWithinRange) {
    struct Case {
        const char* label;
        std::uint16_t item;
        std::optional<float> fuel;
        std::optional<std::array<double, 3>> listener;
        std::size_t cubes;
        bool flames;
    };
    // The item stands at (10, 0, 0). The 64 m listener is straight above it, so height counts
    // towards the distance and the limit itself is still in range: two model parts and one flame
    // make 3 cubes. An absent listener counts as in range, while absent fuel and zero fuel both
    // mean no flames.
    const std::vector<Case> cases = {
        {"loose stone", kItemCubesStone, std::nullopt, std::array<double, 3>{10, 0, 0}, 2, false},
        {"fire out", kItemCubesStone, 0.0f, std::array<double, 3>{10, 0, 0}, 2, false},
        {"fire at 64 m", kItemCubesStone, 3.0f, std::array<double, 3>{10, 64, 0}, 3, true},
        {"fire at 64.01 m", kItemCubesStone, 3.0f, std::array<double, 3>{10, 0, 64.01}, 2, false},
        {"no listener yet", kItemCubesStone, 3.0f, std::nullopt, 3, true},
        {"fire without a model", kItemCubesFirePit, 1.5f, std::array<double, 3>{10, 1, 0}, 1, true},
        {"no model, not burning", kItemCubesFirePit, std::nullopt, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh fake for each case keeps the log free of earlier requests.
        ItemCubesModels models;
        const std::unordered_map<std::uint64_t, WorldItem> items = {{41, WorldItem{41, c.item, {10, 0, 0}, 0, c.fuel}}};
        const auto cubes = qw::world_item_cubes(items, models, 300, 2.5f, c.listener);
        EXPECT_EQ(cubes.size(), c.cubes);
        if (c.flames) {
            // ASSERT leaves the test here, so the log is not indexed when it is empty.
            ASSERT_EQ(models.asked.size(), 1u);
            EXPECT_EQ(models.asked[0], (ItemCubesModels::Asked{c.item, *c.fuel, 2.5f, 41}));
            EXPECT_EQ(cubes.back().material, 900u);  // the flames come after the model
        } else {
            // Without flames the pack must not even be asked for them.
            EXPECT_TRUE(models.asked.empty());
        }
    }
}

TEST(WorldItemCubes, PartsTurnAboutTheItemAndTakeTheirMaterials) {
    ItemCubesModels models;
    const std::unordered_map<std::uint64_t, WorldItem> items = {
        {7, WorldItem{7, kItemCubesStone, {100.5, 20.25, -3}, std::numbers::pi_v<float>, std::nullopt}}};
    const auto cubes = qw::world_item_cubes(items, models, 300, 0, std::nullopt);
    ASSERT_EQ(cubes.size(), 2u);
    // The part one metre along +x lies one metre along -x after half a turn.
    EXPECT_NEAR(cubes[0].offset[0], 99.5f, 1e-5f);
    // A yaw leaves height alone. Floats near 20 lie about 1.9e-6 apart, so this tolerance accepts
    // only the exact value.
    EXPECT_NEAR(cubes[0].offset[1], 20.25f, 1e-6f);
    EXPECT_NEAR(cubes[0].offset[2], -3.0f, 1e-5f);
    EXPECT_EQ(cubes[0].material, 302u);  // palette entry 2 after the base
    // The size stays in the part's own axes; the turn is carried by the rotation alone.
    EXPECT_EQ(cubes[0].size, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
    // The quaternion is ordered x, y, z, w: half a turn about y gives sin(90°) = 1 in y and
    // cos(90°) = 0 in w.
    EXPECT_NEAR(cubes[0].rotation[1], 1.0f, 1e-6f);
    EXPECT_NEAR(cubes[0].rotation[3], 0.0f, 1e-6f);
    EXPECT_EQ(cubes[0].rotation[0], 0.0f);
    EXPECT_EQ(cubes[0].rotation[2], 0.0f);
    EXPECT_EQ(cubes[1].material, 77u);  // a fixed material ignores the palette index
    // 20.25 for the item plus the part's own 0.25.
    EXPECT_NEAR(cubes[1].offset[1], 20.5f, 1e-6f);

    // A quarter turn sends +x to -z.
    const std::unordered_map<std::uint64_t, WorldItem> quarter = {
        {8, WorldItem{8, kItemCubesStone, {0, 0, 0}, std::numbers::pi_v<float> / 2, std::nullopt}}};
    // Half a turn ends in the same place whichever way yaw runs, so only this case fixes its
    // direction.
    const auto turned = qw::world_item_cubes(quarter, models, 0, 0, std::nullopt);
    EXPECT_NEAR(turned[0].offset[0], 0.0f, 1e-6f);
    EXPECT_NEAR(turned[0].offset[2], -1.0f, 1e-6f);
}
