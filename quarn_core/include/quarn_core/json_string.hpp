#pragma once
// The JSON string form of process records, summaries and other byte-exact JSON lines: quotation
// mark, backslash, \b \t \n \f \r escaped by name, other controls as \u00xx (lowercase), valid
// UTF-8 (including "/" and DEL) as it is. Each maximal invalid UTF-8 subsequence becomes U+FFFD,
// so every written line is valid JSON whatever bytes the text held.

#include <string>
#include <string_view>

namespace quarn_core {

/// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

} // namespace quarn_core
