#pragma once
// The loopback tests' runtime: four threads by default, a coroutine given 60 s unless the test
// names a limit.

#include <quarn_testsupport/test_runtime.hpp>

namespace quarn_net_test {

using Runtime = quarn_testsupport::TestRuntime;

} // namespace quarn_net_test
