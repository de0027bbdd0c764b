/*
 * Encodes interleaved float samples into an Ogg Vorbis file at a variable bit rate. Samples go to
 * the encoder a chunk at a time; its blocks become packets, the packets are gathered into pages,
 * and write_page puts the pages in the file. A failed page write does not stop the encoding: it is
 * remembered in `ok` and returned once everything has been released.
 */
#include <quarn_client/audio/ogg_writer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include <vorbis/vorbisenc.h>

namespace quarn_client::audio {
namespace {

// A short write counts as a failure, and the body is not tried when the header failed.
bool write_page(std::FILE* f, const ogg_page& page) {
    const auto header = static_cast<std::size_t>(page.header_len);
    const auto body = static_cast<std::size_t>(page.body_len);
    return std::fwrite(page.header, 1, header, f) == header && std::fwrite(page.body, 1, body, f) == body;
}

} // namespace

bool write_ogg_vorbis(const std::filesystem::path& path, const OggVorbisFormat& format,
                      std::span<const float> samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    vorbis_info vi;
    vorbis_info_init(&vi);
    // Zero channels are refused here, which also keeps the division by the channel count below
    // from dividing by zero.
    if (format.channels == 0 ||
        vorbis_encode_init_vbr(&vi, format.channels, static_cast<long>(format.rate), format.quality) != 0) {
        vorbis_info_clear(&vi);
        std::fclose(f);
        return false;
    }
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    if (!format.encoder.empty())
        vorbis_comment_add_tag(&vc, "ENCODER", std::string(format.encoder).c_str());
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, format.serial);
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    bool ok = true;
    ogg_page page;
    // The headers end on a page of their own, as decoders expect.
    while (ogg_stream_flush(&os, &page) != 0)
        ok = write_page(f, page) && ok;

    // Whole frames only: 7 samples in 2 channels make 3 frames, and the last sample is left out.
    const std::size_t frames = samples.size() / format.channels;
    std::size_t done = 0;
    for (bool eos = false; !eos;) {
        // The chunk is at least 1 frame even if `frames_per_write` is 0, so n is 0 only when the
        // samples have run out.
        const std::size_t n = std::min(frames - done, std::max<std::size_t>(format.frames_per_write, 1));
        if (n == 0) {
            // No samples left: the encoder closes the stream with an end-of-stream packet.
            vorbis_analysis_wrote(&vd, 0);
        } else {
            float** buffer = vorbis_analysis_buffer(&vd, static_cast<int>(n));
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < format.channels; ++c)
                    buffer[c][i] = samples[(done + i) * format.channels + c];
            vorbis_analysis_wrote(&vd, static_cast<int>(n));
            done += n;
        }
        // The encoder hands out a block only once it has enough samples, so a chunk may yield none
        // or several.
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet) != 0) {
                ogg_stream_packetin(&os, &packet);
                while (!eos && ogg_stream_pageout(&os, &page) != 0) {
                    ok = write_page(f, page) && ok;
                    eos = ogg_page_eos(&page) != 0;
                }
            }
        }
        if (n == 0)
            break;
    }
    while (ogg_stream_flush(&os, &page) != 0)
        ok = write_page(f, page) && ok;
    ogg_stream_clear(&os);
    // The block and the encoder state were set up on `vi`, so it is cleared after them.
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    // Closing writes out what stdio still buffers and can fail by itself. It stands first so that
    // the file is closed even when `ok` is already false.
    return std::fclose(f) == 0 && ok;
}

} // namespace quarn_client::audio
