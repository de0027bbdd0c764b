/*
 * Walks one plane through fill, copy, move, reassignment and viewing, checking size and contents
 * after each step. The steps share their variables, so their order matters: the 9 written at index
 * 17 is what later tells the copy, the source and the moved-to plane apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include <quarn_worldgen/columns/plane.hpp>

namespace {

using quarn_worldgen::columns::Plane;

TEST(Plane, ZeroedFilledCopiedAndMoved) {
    const Plane<std::uint16_t> zeros(5000);
    EXPECT_EQ(zeros.size(), 5000u);
    EXPECT_TRUE(std::ranges::all_of(zeros, [](std::uint16_t v) { return v == 0; }));

    Plane<std::uint8_t> fives(300, 5);
    EXPECT_EQ(std::ranges::count(fives, 5), 300);
    fives[17] = 9;
    Plane<std::uint8_t> copy = fives;
    EXPECT_TRUE(copy == fives);
    copy[17] = 5;
    EXPECT_FALSE(copy == fives);
    EXPECT_EQ(fives[17], 9); // a deep copy

    Plane<std::uint8_t> moved = std::move(fives);
    EXPECT_EQ(moved.size(), 300u);
    EXPECT_EQ(moved[17], 9);
    EXPECT_TRUE(fives.empty()); // a moved-from plane is empty

    // Assigning replaces both length and contents: 300 elements become 4.
    moved.assign(4, 255);
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_EQ(std::ranges::count(moved, 255), 4);
    copy = moved;
    EXPECT_TRUE(copy == moved);

    // The span borrows the plane's own storage, so the equal pointers show that no copy is made.
    const std::span<const std::uint8_t> view = moved;
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view.data(), moved.data());

    const Plane<std::uint16_t> none;
    EXPECT_TRUE(none.empty());
    // Equality includes the length: a default plane matches one of size 0 but not a single zero.
    EXPECT_TRUE(none == Plane<std::uint16_t>(0));
    EXPECT_FALSE(none == Plane<std::uint16_t>(1));
}

} // namespace
