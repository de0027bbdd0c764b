#include <quarn_jobs/token.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

namespace {

using quarn_core::VolumeId;
using quarn_jobs::AccessToken;
using quarn_jobs::TokenSet;

using Key = std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;  // owner, x, y, z

std::vector<Key> keys(const TokenSet& set) {
    std::vector<Key> out;
    for (const AccessToken& t : set.tokens())
        out.emplace_back(t.owner.value, t.x, t.y, t.z);
    return out;
}

TEST(TokenSet, FirstInsertionIntoEmptySet) {
    TokenSet set = TokenSet::with_revision(TokenSet({1, 2, 3, 4}), VolumeId{5}, 1, 2, 3, 9);
    ASSERT_EQ(set.tokens().size(), 1u);
    EXPECT_EQ(set.tokens()[0], (AccessToken{0, 9, VolumeId{5}, 1, 2, 3}));
    EXPECT_EQ(set.tag(), (TokenSet::Tag{1, 2, 3, 4}));
}

TEST(TokenSet, EqualKeyKeepsOnlyTheLastKindAndRevision) {
    TokenSet set;
    set = TokenSet::with_revision(std::move(set), VolumeId{1}, 0, 0, 0, 7);
    set = TokenSet::with_kind1(std::move(set), VolumeId{1}, 1, 0, 0);
    set = TokenSet::with_kind2(std::move(set), VolumeId{1}, 0, 0, 0);
    ASSERT_EQ(set.tokens().size(), 2u);
    EXPECT_EQ(set.tokens()[0].kind, 2u);
    EXPECT_EQ(set.tokens()[0].revision, 0u);
    set = TokenSet::with_revision(std::move(set), VolumeId{1}, 0, 0, 0, 11);
    ASSERT_EQ(set.tokens().size(), 2u);
    EXPECT_EQ(set.tokens()[0].kind, 0u);
    EXPECT_EQ(set.tokens()[0].revision, 11u);
    EXPECT_EQ(set.tokens()[1].kind, 1u);
}

TEST(TokenSet, KeyOrderIsOwnerUnsignedThenZYXSigned) {
    const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
    // Inserted out of order; the expected order is written out by hand.
    const std::vector<Key> inserts = {
        {big, 0, 0, 0}, {2, 5, 0, 0}, {2, -3, 0, 0}, {2, 0, 1, -1}, {2, 0, -1, 0},
        {2, 0, 0, 1},   {1, 9, 9, 9}, {2, 0, 0, 0},  {3, -1, -1, -1},
    };
    TokenSet set;
    for (const auto& [owner, x, y, z] : inserts)
        set = TokenSet::with_kind1(std::move(set), VolumeId{owner}, x, y, z);
    const std::vector<Key> expected = {
        {1, 9, 9, 9}, {2, 0, 1, -1}, {2, 0, -1, 0}, {2, -3, 0, 0}, {2, 0, 0, 0},
        {2, 5, 0, 0}, {2, 0, 0, 1},  {3, -1, -1, -1}, {big, 0, 0, 0},
    };
    EXPECT_EQ(keys(set), expected);
}

TEST(TokenSet, SameBrickInTwoVolumesGivesTwoTokens) {
    TokenSet set;
    set = TokenSet::with_revision(std::move(set), VolumeId{9}, 4, 4, 4, 1);
    set = TokenSet::with_revision(std::move(set), VolumeId{3}, 4, 4, 4, 2);
    ASSERT_EQ(set.tokens().size(), 2u);
    EXPECT_EQ(set.tokens()[0].owner, VolumeId{3});
    EXPECT_EQ(set.tokens()[1].owner, VolumeId{9});
}

} // namespace
