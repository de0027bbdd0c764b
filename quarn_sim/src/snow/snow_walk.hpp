#pragma once
// The round-robin walk of an ordered map that the snow state resumes from a cursor.

#include <iterator>
#include <optional>

namespace quarn_sim {

/// Visits the entries after `cursor` to the end, then from the first key up to and including
/// the cursor (every entry when there is no cursor), while `visit` returns true. `visit` may
/// erase the entry it is given.
template <typename Map, typename Key, typename Visit>
void walk_after_cursor(Map& map, const std::optional<Key>& cursor, Visit visit) {
    auto it = cursor ? map.upper_bound(*cursor) : map.begin();
    bool wrapped = !cursor;
    for (;;) {
        if (it == map.end()) {
            if (wrapped)
                return;
            wrapped = true;
            it = map.begin();
            continue;
        }
        if (wrapped && cursor && *cursor < it->first)
            return;
        const auto next = std::next(it);
        if (!visit(it))
            return;
        it = next;
    }
}

} // namespace quarn_sim
