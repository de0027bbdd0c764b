#pragma once
// The session task tests' runtime: the shared test runtime, with a coroutine given 30 s unless the
// test names a limit.

#include <chrono>

#include <quarn_testsupport/test_runtime.hpp>

namespace quarn_client_test {

class NetRuntime : public quarn_testsupport::TestRuntime {
public:
    explicit NetRuntime(int threads = 4) : TestRuntime(threads, std::chrono::seconds(30)) {}
};

} // namespace quarn_client_test
