#pragma once
// Access tokens: what a piece of work read from one brick (resident at a revision, absent, or
// failed to load), collected in a set kept sorted by (owner, z, y, x).
//
// The brick is stored as three plain signed integers so that this layer needs no voxel types.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <quarn_core/ids.hpp>

namespace quarn_jobs {

/// What a token records about its brick.
enum class TokenKind : std::uint64_t { Resident = 0, Absent = 1, Failed = 2 };

/// One entry of an access set.
struct AccessToken {
    /// 0 resident, 1 absent, 2 failed.
    std::uint64_t kind = 0;
    /// The brick's revision; meaningful for kind 0 only.
    std::uint64_t revision = 0;
    /// The VolumeId of the volume the brick belongs to.
    quarn_core::VolumeId owner;
    /// The brick coordinate x, y, z.
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    friend constexpr bool operator==(const AccessToken&, const AccessToken&) = default;
};

/// Orders tokens by (owner unsigned, z, y, x signed): the set's key order.
constexpr bool token_key_less(const AccessToken& a, const AccessToken& b) {
    if (a.owner.value != b.owner.value)
        return a.owner.value < b.owner.value;
    if (a.z != b.z)
        return a.z < b.z;
    if (a.y != b.y)
        return a.y < b.y;
    return a.x < b.x;
}

constexpr bool token_key_equal(const AccessToken& a, const AccessToken& b) {
    return a.owner == b.owner && a.x == b.x && a.y == b.y && a.z == b.z;
}

/// A sorted list of access tokens, at most one per key, with four tag words that the builder of
/// the set supplies and that every operation carries unchanged.
///
/// The list is shared between copies and copied on the first write to a shared one, so a set
/// copied or made over a list that a structure index keeps costs no copy of its tokens.
class TokenSet {
public:
    using Tag = std::array<std::uint64_t, 4>;
    using List = std::vector<AccessToken>;

    TokenSet() = default;
    explicit TokenSet(Tag tag) : m_tag(tag) {}
    /// The set that inserting `tokens` in turn into an empty set with `tag` gives.
    TokenSet(Tag tag, std::span<const AccessToken> tokens) { assign(tag, tokens); }
    /// The same set, taking over `tokens` without a copy when they are in strictly increasing
    /// key order.
    TokenSet(Tag tag, List&& tokens);
    /// The set of `tokens`, which must be in strictly increasing key order, sharing the list
    /// with its other holders until this set is written.
    TokenSet(Tag tag, std::shared_ptr<const List> tokens) : m_tokens(std::move(tokens)), m_tag(tag) {}

    /// Inserts a resident token for the brick at its sorted position, replacing an equal key.
    static TokenSet with_revision(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                                  std::int64_t z, std::uint64_t revision);
    /// Inserts an absent token, replacing an equal key.
    static TokenSet with_kind1(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                               std::int64_t z);
    /// Inserts a failed token, replacing an equal key.
    static TokenSet with_kind2(TokenSet set, quarn_core::VolumeId owner, std::int64_t x, std::int64_t y,
                               std::int64_t z);

    /// Binary search for the token's key; overwrites an equal key, else inserts keeping the order.
    /// A token equal to the one it would replace leaves a shared list shared.
    void insert(const AccessToken& token);
    /// Makes this the set that inserting `tokens` in turn into an empty set with `tag` gives,
    /// keeping the room the tokens had when this set alone holds them. Tokens in strictly
    /// increasing key order are copied in one step.
    void assign(Tag tag, std::span<const AccessToken> tokens);

    const List& tokens() const { return m_tokens ? *m_tokens : empty_list(); }
    const Tag& tag() const { return m_tag; }
    /// Whether this set and `other` hold the very same list (not merely equal ones).
    bool shares_tokens_with(const TokenSet& other) const { return m_tokens && m_tokens == other.m_tokens; }

    friend bool operator==(const TokenSet& a, const TokenSet& b) { return a.m_tag == b.m_tag && a.tokens() == b.tokens(); }

private:
    static const List& empty_list();
    /// The list to write: this set's own when no other holds it, else a fresh copy.
    List& writable();

    // `m_owned`: a set made this list, so once no other holder is left it may be written in
    // place; a borrowed list is only ever copied.
    std::shared_ptr<const List> m_tokens;
    bool m_owned = false;
    Tag m_tag{};
};

} // namespace quarn_jobs
