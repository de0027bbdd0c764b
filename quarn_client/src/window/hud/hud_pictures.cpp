/*
 * Supplies the PNG pictures of the HUD from memory inside the program and turns PNG bytes into
 * textures registered with the Ui. Small accessors give the bytes of each picture, and the group
 * loaders pass them to load_png_texture, which decodes to RGBA in a scratch buffer owned by the
 * thread and hands the pixels on. A group loader stops at the first failure and returns that
 * error.
 */
#include <quarn_client/window/hud/hud_pictures.hpp>

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <png.h>

// The pictures, embedded by the build from the files its picture tool drew.
#define QUARN_HUD_PICTURE(name)                                                                                        \
    extern "C" const unsigned char quarn_hud_picture_##name[];                                                         \
    extern "C" const unsigned char quarn_hud_picture_##name##_end[];
// Each use declares two symbols, the first byte of a picture and the address just past its last
// byte. C linkage keeps the names unmangled, so they have to match the embedded symbols exactly.
QUARN_HUD_PICTURE(cue_injury)
QUARN_HUD_PICTURE(cue_thirst)
QUARN_HUD_PICTURE(cue_hunger)
QUARN_HUD_PICTURE(cue_exhaustion)
QUARN_HUD_PICTURE(cue_cold)
QUARN_HUD_PICTURE(cue_wet)
QUARN_HUD_PICTURE(pack_tarp)
QUARN_HUD_PICTURE(blueprint_book)
QUARN_HUD_PICTURE(crafting_cloth)
#undef QUARN_HUD_PICTURE

namespace quarn_client::window::hud {
namespace {

// The length is the distance between the two symbols, so both must belong to the same picture.
std::span<const std::uint8_t> embedded(const unsigned char* begin, const unsigned char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

// Frees the decoder's state on every path out.
struct PngReader {
    png_image image{};
    // libpng refuses an image whose version field is not set before the first read call. The
    // zeroed rest leaves the state pointer null, so freeing is harmless even if no read ever
    // began.
    PngReader() { image.version = PNG_IMAGE_VERSION; }
    ~PngReader() { png_image_free(&image); }
    // A copy would hold the same decoder state pointer and free it a second time.
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

// Decoded pixels pass through one buffer per thread that keeps its pages from picture to picture:
// touching fresh pages costs more than decoding into them. Past kKeptScratch bytes (a picture far
// larger than the built-in ones) the buffer is given back after use.
constexpr std::size_t kKeptScratch = std::size_t{8} << 20;

struct DecodeScratch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;

    // The pointer stays good until a later reserve grows the buffer or trim releases it. Growing
    // drops the old contents without copying them.
    std::uint8_t* reserve(std::size_t size) {
        if (size > capacity) {
            // The allocation runs before either member changes, so if it throws, the old buffer
            // and its capacity still match.
            bytes.reset(new std::uint8_t[size]);  // not zeroed: the decoder writes every byte
            capacity = size;
        }
        return bytes.get();
    }
    void trim() {
        // A buffer of exactly kKeptScratch bytes is kept. Capacity is cleared together with the
        // buffer, so the next reserve allocates again.
        if (capacity > kKeptScratch) {
            bytes.reset();
            capacity = 0;
        }
    }
};

thread_local DecodeScratch t_decode_scratch;

} // namespace

std::span<const std::uint8_t> cue_icon_png(CueKind kind) {
    switch (kind) {
    case CueKind::Injury:
        return embedded(quarn_hud_picture_cue_injury, quarn_hud_picture_cue_injury_end);
    case CueKind::Thirst:
        return embedded(quarn_hud_picture_cue_thirst, quarn_hud_picture_cue_thirst_end);
    case CueKind::Hunger:
        return embedded(quarn_hud_picture_cue_hunger, quarn_hud_picture_cue_hunger_end);
    case CueKind::Exhaustion:
        return embedded(quarn_hud_picture_cue_exhaustion, quarn_hud_picture_cue_exhaustion_end);
    case CueKind::Cold:
        return embedded(quarn_hud_picture_cue_cold, quarn_hud_picture_cue_cold_end);
    case CueKind::Wet:
        return embedded(quarn_hud_picture_cue_wet, quarn_hud_picture_cue_wet_end);
    }
    // A value outside the listed kinds gives an empty span, which load_png_texture reports as an
    // error because libpng rejects empty input.
    return {};
}

std::span<const std::uint8_t> pack_tarp_png() { return embedded(quarn_hud_picture_pack_tarp, quarn_hud_picture_pack_tarp_end); }
std::span<const std::uint8_t> blueprint_book_png() {
    return embedded(quarn_hud_picture_blueprint_book, quarn_hud_picture_blueprint_book_end);
}
std::span<const std::uint8_t> crafting_cloth_png() {
    return embedded(quarn_hud_picture_crafting_cloth, quarn_hud_picture_crafting_cloth_end);
}

std::expected<TextureHandle, PictureError> load_png_texture(Ui& ui, std::span<const std::uint8_t> bytes,
                                                            std::string_view label) {
    PngReader reader;
    png_image& image = reader.image;
    // Copies the label and message into the error, so it stays usable after the reader and its
    // message buffer are gone.
    auto fail = [&](std::string message) { return std::unexpected(PictureError{std::string(label), std::move(message)}); };
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(image.message);
    // Only the header has been read so far, so an oversized picture is refused before memory for
    // its pixels is reserved.
    if (image.width == 0 || image.height == 0 || image.width > kMaxPictureSide || image.height > kMaxPictureSide)
        return fail(fmt::format("image of {} × {} pixels is too large", image.width, image.height));
    // The format has to be set before the size is computed, since PNG_IMAGE_SIZE depends on it:
    // RGBA takes 4 bytes per pixel, so 64 × 64 pixels need 16384 bytes.
    image.format = PNG_FORMAT_RGBA;
    const std::size_t size = PNG_IMAGE_SIZE(image);
    std::uint8_t* pixels = t_decode_scratch.reserve(size);
    // A row stride of 0 means tightly packed rows. RGBA output needs neither a background colour
    // nor a colour map, hence the null arguments.
    const bool decoded = png_image_finish_read(&image, nullptr, pixels, 0, nullptr) != 0;
    // Starts out as the decoder's error and is replaced only after a successful decode. There is
    // no early return here, so the trim below runs for both results.
    std::expected<TextureHandle, PictureError> out = fail(image.message);
    if (decoded) {
        // A picture too large for the device's memory is the picture's failure, not a bug.
        auto registered = ui.try_register_texture(label, image.width, image.height, std::span(pixels, size), true);
        out = registered ? std::expected<TextureHandle, PictureError>(*registered)
                         : fail(registered.error().message());
    }
    // The registration reads its pixels from the scratch buffer, so the buffer may be released
    // only after it.
    t_decode_scratch.trim();
    return out;
}

std::expected<std::array<TextureHandle, kCueCount>, PictureError> load_cue_icons(Ui& ui) {
    std::array<TextureHandle, kCueCount> out{};
    for (std::size_t k = 0; k < kCueCount; ++k) {
        // Relies on the kinds being numbered from 0 to kCueCount - 1 without gaps; out[k] is then
        // the icon of kind k.
        auto kind = static_cast<CueKind>(k);
        auto handle = load_png_texture(ui, cue_icon_png(kind), fmt::format("{} HUD icon", name(kind)));
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        out[k] = *handle;
    }
    return out;
}

std::expected<HudPictures, PictureError> load_hud_pictures(Ui& ui) {
    HudPictures out;
    auto icons = load_cue_icons(ui);
    if (!icons)
        return std::unexpected(std::move(icons.error()));
    out.cue_icons = *icons;
    struct Picture {
        std::span<const std::uint8_t> bytes;
        std::string_view label;
        TextureHandle* into;
    };
    for (const Picture& p : {Picture{pack_tarp_png(), "pack tarp", &out.pack_tarp},
                             Picture{blueprint_book_png(), "blueprint book", &out.blueprint_book},
                             Picture{crafting_cloth_png(), "crafting cloth", &out.crafting_cloth}}) {
        auto handle = load_png_texture(ui, p.bytes, p.label);
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        *p.into = *handle;
    }
    return out;
}

} // namespace quarn_client::window::hud
