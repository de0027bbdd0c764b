#pragma once
// The JSON string form of process records and other byte-exact JSON lines: quotation mark,
// backslash, \b \t \n \f \r escaped by name, other controls as \u00xx (lowercase), everything else
// (including "/", DEL and non-ASCII UTF-8) as it is.

#include <string>
#include <string_view>

namespace quarn_core {

/// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

} // namespace quarn_core
