/*
 * Checks that a thread keeps its full name for logs while Linux holds 15 bytes plus the
 * terminator.
 */
#include <quarn_core/thread.hpp>

#include <pthread.h>

#include <gtest/gtest.h>

namespace {

TEST(NamedThread, OsSeesFifteenBytesLogsSeeTheWholeName) {
    std::string full, os;
    auto t = quarn_core::spawn_named("quarn-client-physics", [&] {
        full = std::string(quarn_core::current_thread_name());
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os = buf;
    });
    // Joining first makes both strings ready to read.
    t.join();
    EXPECT_EQ(full, "quarn-client-physics");
    EXPECT_EQ(os, "quarn-client-ph");
}

} // namespace
