#pragma once
// The one error of the voxel asset reader, its payload validators and the clip sampler.

#include <cstdint>
#include <string>
#include <utility>

namespace quarn_asset {

class AssetError {
public:
    enum class Kind : std::uint8_t { Invalid };

    static AssetError invalid(std::string text) { return AssetError(Kind::Invalid, std::move(text)); }

    Kind kind() const { return m_kind; }
    /// The bare message, without the display prefix.
    const std::string& text() const { return m_text; }
    /// "invalid QNVX asset: " and the message.
    std::string message() const { return "invalid QNVX asset: " + m_text; }

    friend bool operator==(const AssetError&, const AssetError&) = default;

private:
    AssetError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
};

} // namespace quarn_asset
