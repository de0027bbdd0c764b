#pragma once
// Texts the server chose (goodbye and close reasons, status messages) as they may reach a console.

#include <string>
#include <string_view>

namespace quarn_client::net {

/// `text` with every control character (U+0000..U+001F, U+007F..U+009F) replaced by U+FFFD, so a
/// server cannot move the cursor, clear the screen or forge a line of its own. Invalid UTF-8
/// bytes are replaced the same way.
std::string printable_server_text(std::string_view text);

} // namespace quarn_client::net
