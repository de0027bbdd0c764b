#include <quarn_jobs/token.hpp>

#include <algorithm>

namespace quarn_jobs {

namespace {

bool strictly_ordered(std::span<const AccessToken> tokens) {
    const auto out_of_order = [](const AccessToken& a, const AccessToken& b) { return !token_key_less(a, b); };
    return std::adjacent_find(tokens.begin(), tokens.end(), out_of_order) == tokens.end();
}

} // namespace

void TokenSet::insert(const AccessToken& token) {
    auto at = std::lower_bound(m_tokens.begin(), m_tokens.end(), token, token_key_less);
    if (at != m_tokens.end() && token_key_equal(*at, token)) {
        *at = token;
        return;
    }
    m_tokens.insert(at, token);
}

TokenSet::TokenSet(Tag tag, std::vector<AccessToken>&& tokens) {
    if (strictly_ordered(tokens)) {
        m_tag = tag;
        m_tokens = std::move(tokens);
        return;
    }
    assign(tag, tokens);
}

void TokenSet::assign(Tag tag, std::span<const AccessToken> tokens) {
    m_tag = tag;
    if (strictly_ordered(tokens)) {
        m_tokens.assign(tokens.begin(), tokens.end());
        return;
    }
    m_tokens.clear();
    for (const AccessToken& token : tokens)
        insert(token);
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
