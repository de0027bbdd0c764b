#include <quarn_client/window/bridge/bridge_shared.hpp>

#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace quarn_client::window {
namespace {

TEST(BridgeShared, ViewDistanceIsNinetySixUntilSet) {
    EXPECT_EQ(view_distance(), 96.0f);
    set_view_distance(40.0f);
    EXPECT_EQ(view_distance(), 40.0f);
    set_view_distance(kDefaultViewDistance);
}

// Only the cell writes: no copy of it, and nothing reached from a view or a const cell, can store.
template <class T>
concept StoresQuality = requires(T t) { t.store(std::uint8_t{0}); };
static_assert(StoresQuality<LightingQualityCell&>);
static_assert(!std::is_copy_constructible_v<LightingQualityCell> && !std::is_copy_assignable_v<LightingQualityCell>);
static_assert(!StoresQuality<LightingQualityView>);
static_assert(!StoresQuality<decltype(std::declval<const LightingQualityCell&>().view())>);

TEST(BridgeShared, LightingQualityAboveHighReadsAsHighAndViewsSeeEveryStore) {
    LightingQualityCell cell(1);
    const LightingQualityView view = cell.view();
    EXPECT_EQ(view.load(), 1);
    EXPECT_EQ(LightingQualityView{}.load(), 3) << "a view of no cell reads high";
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, 3}, {255, 3}};
    for (auto [stored, read] : cases) {
        cell.store(stored);
        EXPECT_EQ(view.load(), read) << int(stored);
        EXPECT_EQ(cell.load(), read) << int(stored);
    }
}

TEST(BridgeShared, RecentEditsRefuseTheSixtyFifthNoteAndPruneAtExactlyEightTenths) {
    RecentEdits edits;
    const auto t0 = InteractiveClock::time_point{} + std::chrono::seconds(10);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(edits.append({{i, 0, 0}, 1, t0 + std::chrono::milliseconds(i)}));
    EXPECT_FALSE(edits.append({{99, 0, 0}, 1, t0}));
    EXPECT_EQ(edits.size(), 64u);
    // The note queued at 2 ms is exactly 0.8 s old and goes; the one at 3 ms is younger and stays.
    edits.prune(t0 + std::chrono::milliseconds(802));
    const auto left = edits.snapshot();
    ASSERT_EQ(left.size(), 61u);
    EXPECT_EQ(left.front().cell.x, 3);
    EXPECT_EQ(left.back().cell.x, 63);
    EXPECT_TRUE(edits.append({{99, 0, 0}, 1, t0}));
}

} // namespace
} // namespace quarn_client::window
