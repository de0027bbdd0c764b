/*
 * Turns a broken expectation into a thrown InvariantError holding a copy of its text.
 */
#include <quarn_core/expect.hpp>

namespace quarn_core {

void invariant_failed(std::string_view expectation) {
    throw InvariantError(std::string(expectation));
}

} // namespace quarn_core
