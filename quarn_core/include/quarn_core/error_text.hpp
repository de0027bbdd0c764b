#pragma once

#include <expected>
#include <string>

namespace quarn_core {

/// The refusal of a function whose errors are plain texts: `return fail("cell run overflows i64");`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

} // namespace quarn_core
