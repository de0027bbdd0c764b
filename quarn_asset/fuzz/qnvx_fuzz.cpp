// Any bytes as a QNVX file must parse or be refused with an error, never break an invariant.
//
// The first byte chooses how the rest is read. Bit 0 clear: the rest is the file exactly as it
// would lie on disk. Set: the rest is a list of chunks, each a tag byte (low 3 bits 0-6: META MTRL
// PALT PART VOXL STRC ANIM, 7: four bytes of FourCC follow; bit 7: stored with zstd), a u16
// length and the decoded payload; the target frames them and appends their HASH, so that the
// payload readers behind the integrity check are reached.

#include <cstdint>
#include <span>
#include <string>

#include <quarn_asset/asset.hpp>

#include "qnvx_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        auto asset = quarn_asset::Asset::parse(rest);
        if (!asset)
            (void)asset.error().message();
        return 0;
    }
    static constexpr const char* kCanonical[] = {"META", "MTRL", "PALT", "PART", "VOXL", "STRC", "ANIM"};
    qnvx_test::File file;
    std::size_t at = 0;
    const auto byte = [&] { return at < rest.size() ? rest[at++] : std::uint8_t{0}; };
    while (at < rest.size() && file.chunks.size() < quarn_asset::kMaxChunks) {
        const std::uint8_t tag = byte();
        qnvx_test::Chunk chunk;
        if ((tag & 7) < 7) {
            chunk.fourcc = kCanonical[tag & 7];
        } else {
            for (int i = 0; i < 4; ++i)
                chunk.fourcc.push_back(static_cast<char>(byte()));
        }
        chunk.codec = (tag & 0x80) ? 1 : 0;
        chunk.level = 1;
        std::size_t length = byte();
        length |= std::size_t{byte()} << 8;
        length = std::min(length, rest.size() - at);
        chunk.payload.assign(rest.begin() + static_cast<std::ptrdiff_t>(at),
                             rest.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        file.chunks.push_back(std::move(chunk));
    }
    const auto bytes = qnvx_test::write(file);
    auto asset = quarn_asset::Asset::parse(bytes);
    if (!asset)
        (void)asset.error().message();
    return 0;
}
