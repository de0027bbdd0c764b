/*
 * Keeps tokens in a key-sorted list behind a shared pointer and copies that list only when a write
 * finds it borrowed or held elsewhere. Changes go through writable, which hands out a list this
 * set alone may alter. The static builders take a set by value, insert one token and hand the set
 * back, so a list shared with the caller's copy stays as it was.
 */
#include <quarn_jobs/token.hpp>

#include <algorithm>
#include <atomic>

namespace quarn_jobs {

namespace {

// Negating the order also catches equal neighbours, so a duplicate key counts as disorder: x = 1,
// 1 in one row fails. Empty and one-token spans pass.
bool strictly_ordered(std::span<const AccessToken> tokens) {
    const auto out_of_order = [](const AccessToken& a, const AccessToken& b) { return !token_key_less(a, b); };
    return std::adjacent_find(tokens.begin(), tokens.end(), out_of_order) == tokens.end();
}

} // namespace

const TokenSet::List& TokenSet::empty_list() {
    static const List empty;
    return empty;
}

TokenSet::List& TokenSet::writable() {
    // The acquire fence orders this set's writes after the reads of the last other holder, whose
    // release of the count was seen as the count of one.
    if (m_tokens && m_owned && m_tokens.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        // Casting const away is defined because m_owned is set only for lists created here as
        // non-const objects.
        return const_cast<List&>(*m_tokens);
    }
    auto fresh = m_tokens ? std::make_shared<List>(*m_tokens) : std::make_shared<List>();
    List& list = *fresh;
    m_tokens = std::move(fresh);
    m_owned = true;
    return list;
}

void TokenSet::insert(const AccessToken& token) {
    const List& current = tokens();
    auto found = std::lower_bound(current.begin(), current.end(), token, token_key_less);
    if (found != current.end() && token_key_equal(*found, token)) {
        if (*found == token)
            return;
        // The position is kept as an index because writable may replace the list, which leaves
        // found and current pointing into the old one.
        const auto at = found - current.begin();
        writable()[static_cast<std::size_t>(at)] = token;
        return;
    }
    const auto at = found - current.begin();
    List& list = writable();
    list.insert(list.begin() + at, token);
}

TokenSet::TokenSet(Tag tag, List&& tokens) {
    if (strictly_ordered(tokens)) {
        m_tag = tag;
        m_tokens = std::make_shared<List>(std::move(tokens));
        m_owned = true;
        return;
    }
    // Keys out of order or repeated are sorted in by copying: x = 2, 1, 2 ends as 1, 2, with the
    // last token for 2 kept.
    assign(tag, tokens);
}

void TokenSet::assign(Tag tag, std::span<const AccessToken> tokens) {
    m_tag = tag;
    const bool reuse = m_tokens && m_owned && m_tokens.use_count() == 1;
    if (!reuse) {
        // Dropping the list first makes writable start from an empty one, instead of copying
        // tokens that are about to be overwritten.
        m_tokens.reset();
        m_owned = false;
    }
    List& list = writable();
    if (strictly_ordered(tokens)) {
        list.assign(tokens.begin(), tokens.end());
        return;
    }
    list.clear();
    for (const AccessToken& token : tokens) {
        auto at = std::lower_bound(list.begin(), list.end(), token, token_key_less);
        if (at != list.end() && token_key_equal(*at, token))
            *at = token;
        else
            list.insert(at, token);
    }
}

TokenSet TokenSet::with_revision(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                                 std::int64_t z, std::uint64_t revision) {
    set.insert(AccessToken{static_cast<std::uint64_t>(TokenKind::Resident), revision, owner, x, y, z});
    return set;
}

TokenSet TokenSet::with_kind1(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                              std::int64_t z) {
    set.insert(AccessToken{static_cast<std::uint64_t>(TokenKind::Absent), 0, owner, x, y, z});
    return set;
}

TokenSet TokenSet::with_kind2(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                              std::int64_t z) {
    set.insert(AccessToken{static_cast<std::uint64_t>(TokenKind::Failed), 0, owner, x, y, z});
    return set;
}

} // namespace quarn_jobs
