/*
 * Turns an AssetError into a one-line English message. text() visits the error's variant with a
 * function object that has an overload for each alternative, so adding an alternative that no
 * overload accepts stops the build instead of yielding an empty message.
 */
#include <quarn_asset/asset_error.hpp>

#include <fmt/format.h>

#include <quarn_core/utf8.hpp>

namespace quarn_asset {

namespace {

struct AssetErrorText {
    using E = AssetError;
    std::string operator()(const E::Rule& e) const { return e.text; }
    std::string operator()(const E::CountOverPayload& e) const {
        return std::string(e.label) + " count exceeds remaining payload";
    }
    std::string operator()(const E::MajorVersion& e) const {
        return fmt::format("major version {} is unsupported", e.major);
    }
    std::string operator()(const E::UnsupportedCodec& e) const { return fmt::format("unsupported codec {}", e.codec); }
    std::string operator()(const E::Zstd& e) const { return "zstd decode failed: " + e.error.message(); }
    std::string operator()(const E::DuplicateChunk& e) const {
        // The FourCC is four raw bytes taken from the file and need not be valid UTF-8, so it goes
        // through a lossy conversion before it joins the message.
        return "duplicate chunk " + quarn_core::utf8_lossy(e.fourcc);
    }
    std::string operator()(const E::UnknownChunk& e) const { return "unknown chunk " + quarn_core::utf8_lossy(e.fourcc); }
    std::string operator()(const E::UnknownLoopMode& e) const {
        return fmt::format("unknown clip loop mode {}", e.mode);
    }
    std::string operator()(const E::UnknownInterpolation& e) const {
        return fmt::format("unknown interpolation {}", e.interpolation);
    }
    std::string operator()(const E::ClipNotFound& e) const { return "clip " + e.name + " not found"; }
};

} // namespace

std::string AssetError::text() const { return std::visit(AssetErrorText{}, value); }

} // namespace quarn_asset
