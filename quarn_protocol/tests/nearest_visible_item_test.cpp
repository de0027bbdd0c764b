// The one rule by which the window's prompt and the server choose the item an interaction takes.

#include <quarn_protocol/nearest_visible_item.hpp>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/edit_plan.hpp>

namespace {

namespace qp = quarn_protocol;
namespace qv = quarn_voxel;

// One air brick (cells 0..31, 0..8 m) with the given solid cells.
qv::Volume sight_volume(std::vector<qv::CellWrite> cells, std::uint8_t cell_size_code = 0) {
    qv::Volume volume(quarn_core::VolumeId{1}, std::nullopt, cell_size_code);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    qv::EditPlan plan(quarn_core::VolumeId{1});
    for (const auto& c : cells)
        plan.push(c);
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    return volume;
}

// The eye at (1.125, 1.1, 1.125) m: an item lying 0.1 m lower at the eye's x and z is level with it.
constexpr std::array<double, 3> kEye{1.125, 1.1, 1.125};
std::array<double, 3> at(double dx, double dz) { return {1.125 + dx, 1.0, 1.125 + dz}; }

using Offers = std::vector<std::pair<std::uint64_t, std::array<double, 3>>>;

std::optional<std::uint64_t> chosen(const qv::Volume& volume, const Offers& offers, double range = 3.0,
                                    std::array<double, 3> eye = kEye) {
    qp::NearestVisibleItem sight(volume, eye, range);
    for (const auto& [id, position] : offers)
        sight.offer(id, position);
    return sight.best();
}

TEST(NearestVisibleItem, TheNearestSeenWinsAndEqualDistancesGoToTheLowestIdInAnyOrder) {
    const auto open = sight_volume({});
    // A wall cell at z 2.5..2.75 m in front of the eye.
    const auto walled = sight_volume({{{4, 4, 10}, 1}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        const qv::Volume* volume;
        Offers offers;
        std::optional<std::uint64_t> expected;
        double range = 3.0;
        std::array<double, 3> eye = kEye;
    } cases[] = {
        {"the nearer", &open, {{5, at(0, 2.0)}, {9, at(0, 1.0)}}, 9},
        {"a tie to the lower id", &open, {{9, at(0, 1.0)}, {5, at(1.0, 0)}, {7, at(0, -1.0)}}, 5},
        {"a nearer item behind a wall loses", &walled, {{2, at(0, 1.5)}, {1, at(0, 2.9)}, {3, at(0.7, 0)}}, 3},
        {"just inside the range", &open, {{1, at(0, 2.99)}}, 1},
        {"at the range", &open, {{1, at(0, 3.0)}}, std::nullopt},
        {"only behind the wall", &walled, {{1, at(0, 2.9)}}, std::nullopt},
        {"a position not finite", &open, {{1, {nan, 1.0, 1.0}}, {2, at(0, 2.0)}}, 2},
        {"an eye not finite", &open, {{1, at(0, 1.0)}}, std::nullopt, 3.0, {nan, 1.1, 1.1}},
        {"a range of zero", &open, {{1, at(0, 1.0)}}, std::nullopt, 0.0},
        {"an infinite range", &open, {{1, at(0, 1.0)}}, std::nullopt, std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        // Every order of the offers chooses the same: a map's order never decides.
        Offers offers = c.offers;
        std::sort(offers.begin(), offers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        do {
            EXPECT_EQ(chosen(*c.volume, offers, c.range, c.eye), c.expected) << c.what;
        } while (std::next_permutation(offers.begin(), offers.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; }));
    }
}

TEST(NearestVisibleItem, AnItemWithinFiveCentimetresNeedsNoRayAndFineCellsScaleIt) {
    // The eye inside a solid cell: every ray starts inside, so only the no-ray rule sees.
    const auto solid = sight_volume({{{4, 4, 4}, 1}});
    EXPECT_EQ(chosen(solid, {{1, {1.125, 1.03, 1.125}}}), 1u);
    EXPECT_EQ(chosen(solid, {{1, {1.125, 1.06, 1.2}}}), std::nullopt);
    // Cell (18, 17, 20) lies on the ray in cells of 6.25 cm; in cells of 0.25 m it is 4.5 m aside.
    EXPECT_EQ(chosen(sight_volume({{{18, 17, 20}, 1}}, 1), {{1, {1.125, 1.0, 1.5}}}), std::nullopt);
    EXPECT_EQ(chosen(sight_volume({{{18, 17, 20}, 1}}, 0), {{1, {1.125, 1.0, 1.5}}}), 1u);
}

} // namespace
