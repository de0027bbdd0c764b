/*
 * Passes when a replica is created and destroyed without crashing or throwing.
 */
#include "quarn_client/replica.hpp"

#include <gtest/gtest.h>

namespace quarn_client {
namespace {

TEST(Replica, Creates) { [[maybe_unused]] Replica r = Replica::create(); }

} // namespace
} // namespace quarn_client
