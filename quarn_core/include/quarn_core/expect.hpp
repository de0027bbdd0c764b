#pragma once
// Broken internal invariants. Outside input never reaches these checks: failures it can cause are
// returned as values. Thread entry points catch InvariantError (exit 101 on the main and prediction
// threads, a run error on the network thread).

#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_core {

/// The one exception type of a broken invariant; what() is the expectation text.
class InvariantError : public std::logic_error {
public:
    explicit InvariantError(std::string text) : std::logic_error(std::move(text)) {}
};

[[noreturn]] void invariant_failed(std::string_view expectation);

} // namespace quarn_core

/// Stops the thread with `text` when `cond` is false.
#define QUARN_EXPECT(cond, text)                                                                   \
    do {                                                                                           \
        if (!(cond)) [[unlikely]]                                                                  \
            ::quarn_core::invariant_failed(text);                                                  \
    } while (0)
