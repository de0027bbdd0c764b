#pragma once
// Named threads. Linux keeps at most 15 bytes of a thread name, so the OS sees the first 15 bytes;
// logs use the full name through current_thread_name().

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quarn_core {

/// Names the calling thread (full name kept for logs, first 15 bytes given to the OS).
void set_current_thread_name(std::string_view name);

/// The full name given by set_current_thread_name, or "" when none was.
std::string_view current_thread_name();

/// Starts `body` on a thread that carries `name` from its first instruction.
std::thread spawn_named(std::string name, std::function<void()> body);

} // namespace quarn_core
