#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace quarn_core {

/// Lowercase hexadecimal, byte 0 first.
std::string to_hex(std::span<const std::uint8_t> bytes);

} // namespace quarn_core
