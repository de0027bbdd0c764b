/*
 * Runs check_read_token against a small hand-made world and compares the verdicts. A TokenSet
 * carries a tag taken at read time plus tokens for single bricks. The check compares the tag's
 * stamp and epoch with the present ones, stops early when the target volume's change stamp still
 * matches, and otherwise looks up the tokens' bricks. Volumes and bricks are reached through two
 * callbacks, which the fake world answers from its maps.
 */
#include <quarn_sim/read_token.hpp>

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace quarn_sim {
namespace {

using quarn_jobs::ReadVerdict;
using quarn_jobs::TokenKind;
using quarn_jobs::TokenSet;

struct ReadTokenFakeWorld {
    std::uint64_t stamp = 77;
    std::uint64_t epoch = 5;
    // Volumes that exist, with their change stamps; bricks not listed in an existing volume are absent.
    std::map<std::uint64_t, std::uint64_t> change_stamps{{1, 100}, {4, 400}};
    // The key is the volume id, then x, y, z; the answer is a kind and a revision. Brick (0, 0, 0)
    // of volume 1 is resident at revision 3, so a token asking for 2 or 4 there is stale.
    std::map<std::tuple<std::uint64_t, std::int64_t, std::int64_t, std::int64_t>, BrickStateAnswer> bricks{
        {{1, 0, 0, 0}, {TokenKind::Resident, 3}},
        {{1, -1, 0, 0}, {TokenKind::Failed, 0}},
        {{4, 2, 0, 0}, {TokenKind::Resident, 9}},
    };

    ReadVerdict check(const TokenSet& set) const {
        return check_read_token(
            set, stamp, epoch,
            [&](quarn_core::VolumeId id) -> std::optional<std::uint64_t> {
                const auto found = change_stamps.find(id.value);
                if (found == change_stamps.end())
                    return std::nullopt;
                return found->second;
            },
            [&](quarn_core::VolumeId id, quarn_voxel::BrickCoord c) {
                const auto found = bricks.find({id.value, c.x, c.y, c.z});
                // Whether the volume exists is not tested here: a brick of a missing volume gets
                // the same default answer as an unlisted brick, which is why an absent token in
                // volume 9 holds.
                return found == bricks.end() ? BrickStateAnswer{} : found->second;
            });
    }
};

TEST(EditReadToken, VerdictsOverTheWorldsValues) {
    const ReadTokenFakeWorld world;
    const quarn_core::VolumeId terrain{1};
    const quarn_core::VolumeId gone{9};
    const quarn_core::VolumeId body{4};
    // Tag: stamp, epoch, target, target change stamp.
    const TokenSet::Tag same{77, 5, 0, 0};
    const TokenSet resident_ok = TokenSet::with_revision(TokenSet(same), terrain, 0, 0, 0, 3);
    struct Case {
        const char* name;
        TokenSet set;
        ReadVerdict verdict;
    };
    // In the brick verdicts the first three numbers are the expected revision, the kind found now
    // (0 resident, 1 absent, 2 failed) and the revision found now. {8, 0, 9} thus reads: revision
    // 8 expected, resident at 9. The last case adds its volume 4 token first, yet volume 1 sorts
    // lower and is the one reported.
    const Case cases[] = {
        {"no target, no tokens, nothing changed", TokenSet(same), {ReadVerdict::Valid{}}},
        {"world stamp changed", TokenSet({76, 5, 0, 0}), {ReadVerdict::WorldStampChanged{76, 77}}},
        {"topology epoch changed", TokenSet({77, 4, 0, 0}), {ReadVerdict::TopologyEpochChanged{4, 5}}},
        {"unchanged target short-cuts changed tokens elsewhere",
         TokenSet::with_revision(TokenSet({77, 5, 4, 400}), terrain, 0, 0, 0, 2), {ReadVerdict::Valid{}}},
        {"changed target checks its tokens",
         TokenSet::with_revision(TokenSet({77, 5, 4, 401}), body, 2, 0, 0, 8),
         {ReadVerdict::ResidentChanged{{8, 0, 9, body, 2, 0, 0}}}},
        {"missing target checks its tokens: absent holds",
         TokenSet::with_kind1(TokenSet({77, 5, 9, 0}), gone, 0, 0, 0), {ReadVerdict::Valid{}}},
        {"resident token in a missing volume", TokenSet::with_revision(TokenSet(same), gone, 0, 0, 0, 1),
         {ReadVerdict::ResidentChanged{{1, 1, 0, gone, 0, 0, 0}}}},
        {"failed token now resident", TokenSet::with_kind2(TokenSet(same), terrain, 0, 0, 0),
         {ReadVerdict::FailedChanged{{0, 0, 3, terrain, 0, 0, 0}}}},
        {"absent token now failed", TokenSet::with_kind1(resident_ok, terrain, -1, 0, 0),
         {ReadVerdict::AbsentChanged{{0, 2, 0, terrain, -1, 0, 0}}}},
        {"first failing token in key order",
         TokenSet::with_revision(TokenSet::with_kind1(TokenSet(same), body, 2, 0, 0), terrain, 0, 0, 0, 4),
         {ReadVerdict::ResidentChanged{{4, 0, 3, terrain, 0, 0, 0}}}},
    };
    for (const Case& c : cases) {
        const ReadVerdict verdict = world.check(c.set);
        EXPECT_EQ(verdict, c.verdict) << c.name;
    }
    // A set whose one token matches gives code 3, a changed world stamp gives 4.
    EXPECT_EQ(world.check(resident_ok).code(), 3);
    EXPECT_EQ(world.check(TokenSet({76, 5, 0, 0})).code(), 4);
}

} // namespace
} // namespace quarn_sim
