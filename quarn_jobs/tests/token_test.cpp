#include <quarn_jobs/token.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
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

// A set made from a list in one step is the set that inserting the list in turn gives, whether
// the list is in key order (the one-copy case) or not, and an equal key keeps the last token.
TEST(TokenSet, MadeFromAListLikeInsertingItInTurn) {
    const auto token = [](std::uint64_t kind, std::uint64_t owner, std::int64_t x, std::int64_t y, std::int64_t z) {
        return AccessToken{kind, kind == 0 ? 40 + owner : 0, VolumeId{owner}, x, y, z};
    };
    const std::vector<std::vector<AccessToken>> lists = {
        {},
        {token(0, 2, 1, 1, 1)},
        // In key order: owner first, then z, y and x, signed.
        {token(1, 1, 9, 9, 9), token(0, 2, 5, -1, -1), token(2, 2, -3, 0, -1), token(0, 2, 0, 0, 0), token(1, 2, 1, 0, 0),
         token(0, 3, -7, -7, -7)},
        // Reversed.
        {token(0, 3, 0, 0, 1), token(1, 3, 0, 0, 0), token(2, 2, 0, 1, 0), token(0, 2, 0, 0, 0)},
        // In order but for one key given twice in a row, and one given again later.
        {token(0, 1, 0, 0, 0), token(1, 1, 1, 0, 0), token(2, 1, 1, 0, 0), token(0, 1, 0, 1, 0), token(2, 1, 0, 0, 0)},
        // In order but for the last.
        {token(0, 1, 0, 0, 0), token(0, 1, 0, 0, 1), token(0, 1, 0, 0, 2), token(1, 1, 5, 5, -4)},
    };
    const TokenSet::Tag tag{1, 2, 3, 4};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        TokenSet inserted(tag);
        for (const AccessToken& t : lists[i])
            inserted.insert(t);
        EXPECT_EQ(TokenSet(tag, lists[i]), inserted) << "list " << i;
        // A list handed over whole, taken as it is only when strictly in order.
        EXPECT_EQ(TokenSet(tag, std::vector<AccessToken>(lists[i])), inserted) << "list " << i;
        // Over a set that held other tokens under another tag.
        TokenSet reused = TokenSet::with_kind1(TokenSet({9, 9, 9, 9}), VolumeId{5}, 0, 0, 0);
        reused.assign(tag, lists[i]);
        EXPECT_EQ(reused, inserted) << "list " << i;
    }
    // Equal keys keep the last token, written out by hand.
    const TokenSet repeated(tag, lists[4]);
    ASSERT_EQ(repeated.tokens().size(), 3u);
    EXPECT_EQ(repeated.tokens()[0], token(2, 1, 0, 0, 0));
    EXPECT_EQ(repeated.tokens()[1], token(2, 1, 1, 0, 0));
    EXPECT_EQ(repeated.tokens()[2], token(0, 1, 0, 1, 0));
}

// Remaking a set in place reuses its storage, so that a builder that remakes one set over and
// over allocates nothing once it has room.
TEST(TokenSet, AssignKeepsTheRoomItHas) {
    std::vector<AccessToken> many;
    for (std::int64_t x = 0; x < 27; ++x)
        many.push_back(AccessToken{0, 1, VolumeId{1}, x, 0, 0});
    TokenSet set({0, 0, 0, 0}, many);
    const AccessToken* storage = set.tokens().data();
    set.assign({0, 0, 0, 0}, std::span(many).first(20));
    EXPECT_EQ(set.tokens().data(), storage);
    std::reverse(many.begin(), many.end());
    set.assign({0, 0, 0, 0}, many);
    EXPECT_EQ(set.tokens().data(), storage);
    EXPECT_EQ(set.tokens().size(), 27u);
}

// Copies and borrowers share one list; whichever is written gets its own, and the others, the
// lender's list included, keep what they had.
TEST(TokenSet, WritingASharedListLeavesItsOtherHoldersAsTheyWere) {
    const auto resident = [](std::int64_t x, std::uint64_t revision) {
        return AccessToken{0, revision, VolumeId{1}, x, 0, 0};
    };
    const std::vector<AccessToken> original{resident(0, 1), resident(2, 1), resident(4, 1)};
    const auto lent = std::make_shared<const std::vector<AccessToken>>(original);
    const TokenSet::Tag tag{1, 2, 3, 4};

    struct Case {
        const char* name;
        void (*write)(TokenSet&);
        std::vector<AccessToken> after;
    };
    const Case cases[] = {
        {"new key", [](TokenSet& s) { s.insert({1, 0, VolumeId{1}, 3, 0, 0}); },
         {resident(0, 1), resident(2, 1), {1, 0, VolumeId{1}, 3, 0, 0}, resident(4, 1)}},
        {"equal key, new revision", [](TokenSet& s) { s.insert({0, 7, VolumeId{1}, 2, 0, 0}); },
         {resident(0, 1), resident(2, 7), resident(4, 1)}},
        {"assign", [](TokenSet& s) { s.assign(s.tag(), std::vector<AccessToken>{{2, 0, VolumeId{9}, 0, 0, 0}}); },
         {{2, 0, VolumeId{9}, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        TokenSet borrower(tag, lent);
        TokenSet copy = borrower;
        ASSERT_TRUE(copy.shares_tokens_with(borrower)) << c.name;
        c.write(copy);
        EXPECT_EQ(copy.tokens(), c.after) << c.name;
        EXPECT_EQ(copy.tag(), tag) << c.name;
        EXPECT_EQ(borrower.tokens(), original) << c.name;
        EXPECT_EQ(*lent, original) << c.name;
        // The borrower written too: its own copy, the lender still untouched.
        c.write(borrower);
        EXPECT_EQ(borrower.tokens(), c.after) << c.name;
        EXPECT_EQ(*lent, original) << c.name;
        EXPECT_FALSE(copy.shares_tokens_with(borrower)) << c.name;
    }
}

// A token the list already holds as it is changes nothing, so the list stays shared; once the
// other holders are gone, the set that made its list writes it in place.
TEST(TokenSet, SharingLastsUntilAWriteChangesSomething) {
    const auto lent = std::make_shared<const std::vector<AccessToken>>(
        std::vector<AccessToken>{{0, 5, VolumeId{1}, 0, 0, 0}, {1, 0, VolumeId{1}, 1, 0, 0}});
    TokenSet borrower({0, 0, 0, 0}, lent);
    borrower.insert({0, 5, VolumeId{1}, 0, 0, 0});
    borrower.insert({1, 0, VolumeId{1}, 1, 0, 0});
    EXPECT_EQ(borrower.tokens().data(), lent->data());

    TokenSet made = TokenSet::with_kind1(TokenSet({0, 0, 0, 0}), VolumeId{1}, 0, 0, 0);
    {
        const TokenSet copy = made;
        made.insert({1, 0, VolumeId{1}, 1, 0, 0});
        EXPECT_EQ(copy.tokens().size(), 1u);
    }
    const AccessToken* storage = made.tokens().data();
    made.insert({2, 0, VolumeId{1}, 0, 0, 0});
    EXPECT_EQ(made.tokens().data(), storage);
    ASSERT_EQ(made.tokens().size(), 2u);
    EXPECT_EQ(made.tokens()[0].kind, 2u);
}

} // namespace
