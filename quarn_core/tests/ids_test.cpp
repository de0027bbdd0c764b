/*
 * Checks that an id of zero is refused and that ids and id errors have stable text forms.
 */
#include <quarn_core/ids.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quarn_core;

TEST(Ids, ZeroIsReservedAndTextFormsAreDiagnostic) {
    EXPECT_EQ(EntityId::create(0).error(), IdError::Reserved);
    EXPECT_EQ(to_string(IdError::Reserved), "id value zero is reserved");
    EXPECT_EQ(to_string(IdError::Exhausted), "id space exhausted");
    EXPECT_EQ(to_string(*EntityId::create(9)), "EntityId(9)");
    EXPECT_EQ(fmt::format("{}", VolumeId{7}), "VolumeId(7)");
    EXPECT_EQ(to_string(RequestId{3}), "RequestId(3)");
    // World ids print as 32 zero-padded digits, high half first, so bit 64 lands in the sixteenth
    // digit.
    EXPECT_EQ(world_id_hex(u128{0xabc}), "00000000000000000000000000000abc");
    EXPECT_EQ(world_id_hex((u128{1} << 64) | 2), "00000000000000010000000000000002");
}

} // namespace
