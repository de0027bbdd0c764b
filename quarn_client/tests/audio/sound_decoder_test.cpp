/*
 * Writes small Ogg Vorbis files into temporary folders and checks what comes back, decoded whole,
 * read as an endless loop or rendered to a panned stereo one-shot. Vorbis is lossy, so comparisons
 * with the generated tone allow some error, while two readings of one file must agree closely or
 * exactly. Bad files must be refused with a text that names the path and the reason. The last test
 * turns this round and uses the decoder to check the writer.
 */
#include <quarn_client/audio/sound_decoder.hpp>

#include <quarn_client/audio/ogg_writer.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;

TEST(SoundDecoder, DecodesMonoAndStereoWhole) {
    TempFolder dir("decoder");
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels;
        double seconds;
        float amplitude;
    };
    // Includes a length of 0 s, which must decode without an error, and a silent recording.
    for (const Case c : {Case{44100, 1, 0.5, 0.5f}, Case{48000, 2, 0.3, 0.5f}, Case{22050, 1, 0.0, 0.5f},
                         Case{16000, 2, 0.4, 0.0f}}) {
        const auto samples = tone(c.rate, c.channels, c.seconds, 440.0, c.amplitude);
        const auto path = dir / fmt::format("t{}-{}.ogg", c.rate, c.channels);
        write_ogg(path, c.rate, c.channels, samples);
        const auto pcm = decode_sound(path);
        ASSERT_TRUE(pcm) << pcm.error().message();
        EXPECT_EQ(pcm->rate, c.rate);
        EXPECT_EQ(pcm->channels, c.channels);
        // Sizes are compared first because the loop below indexes both vectors alike.
        ASSERT_EQ(pcm->samples.size(), samples.size());
        // Lossy, but a pure tone comes back close in the middle.
        double err = 0, energy = 0;
        for (std::size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i) {
            err += std::pow(pcm->samples[i] - samples[i], 2);
            energy += std::pow(samples[i], 2);
        }
        // The error may hold 1 percent of the tone's energy. The small constant gives the silent
        // case room for rounding, as its energy is 0.
        EXPECT_LE(err, 0.01 * energy + 1e-9) << c.rate << "/" << c.channels << "/" << c.amplitude;
    }
}

TEST(SoundDecoder, AOneShotLongerThanTheBoundIsRefusedAndAStreamIsNot) {
    TempFolder dir("decoder-long");
    // The bound is 120 s, so this writes 121 s; the low rate keeps that to 968000 samples.
    const auto seconds = kMaxOneShotSeconds + 1.0;
    write_ogg(dir / "long.ogg", 8000, 1, std::vector<float>(static_cast<std::size_t>(seconds * 8000), 0.0f));
    const auto whole = decode_sound(dir / "long.ogg");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), fmt::format("cannot play {}: longer than 120 s", (dir / "long.ogg").string()));
    EXPECT_TRUE(LoopStream::open(dir / "long.ogg")) << "a stream holds one chunk at a time";
}

TEST(SoundDecoder, RefusalsNameThePathAndTheReason) {
    TempFolder dir("decoder-bad");
    {
        std::FILE* f = std::fopen((dir / "text.ogg").c_str(), "wb");
        std::fputs("plain text, no Ogg pages here", f);
        // Closing the file writes out the buffered text. Left open, it could still look empty to
        // the decoder.
        std::fclose(f);
        // Opening for writing and closing at once leaves a file of zero bytes.
        std::fclose(std::fopen((dir / "empty.ogg").c_str(), "wb"));
    }
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.ogg", "No such file or directory"},
        {"text.ogg", "not an Ogg Vorbis stream"},
        {"empty.ogg", "cannot decode"},
    };
    for (const auto& c : cases) {
        const auto whole = decode_sound(dir / c.file);
        ASSERT_FALSE(whole) << c.file;
        const std::string text = whole.error().message();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find(c.file), std::string::npos) << text;
        const auto loop = LoopStream::open(dir / c.file);
        ASSERT_FALSE(loop) << c.file;
        // Both ways of opening must report the same failure in the same words.
        EXPECT_EQ(loop.error().message(), text);
    }
}

TEST(SoundDecoder, ErrorTexts) {
    using E = SoundError;
    const std::filesystem::path p = "sounds/a b.ogg";
    // The system's reasons come from errno, the decoder's from libvorbisfile's negative codes, and
    // a code without a text of its own, such as -1, reads as a decoder error. Unreadable holds no
    // path, so its text is the reason alone.
    const std::pair<E, std::string> cases[] = {
        {E{E::CannotOpen{p, ENOENT}}, "cannot open sounds/a b.ogg: No such file or directory"},
        {E{E::Unreadable{EACCES}}, "Permission denied"},
        {E{E::Damaged{p, -132}}, "cannot decode sounds/a b.ogg: not an Ogg Vorbis stream"},
        {E{E::Damaged{p, -133}}, "cannot decode sounds/a b.ogg: bad Vorbis header"},
        {E{E::Damaged{p, -137}}, "cannot decode sounds/a b.ogg: damaged stream link"},
        {E{E::Damaged{p, -1}}, "cannot decode sounds/a b.ogg: decoder error"},
        {E{E::Empty{p}}, "cannot play sounds/a b.ogg: no samples"},
        {E{E::Rate{p, 500}}, "cannot play sounds/a b.ogg: frame rate 500"},
        {E{E::TooLong{p}}, "cannot play sounds/a b.ogg: longer than 120 s"},
        {E{E::LoopEmpty{p}}, "cannot loop sounds/a b.ogg: no samples"},
        {E{E::LoopSeek{p}}, "cannot loop sounds/a b.ogg: stream cannot seek"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(SoundDecoder, ALoopCutInItsAudioOpensAndFailsItsFirstRead) {
    TempFolder dir("decoder-cut");
    write_cut_ogg(dir / "cut.ogg", Cut::InAudio);
    auto loop = LoopStream::open(dir / "cut.ogg");
    ASSERT_TRUE(loop) << "its headers are whole";
    // Filled with ones, so that zeros afterwards can only have been written by the failed read.
    std::vector<float> out(1024, 1.0f);
    // Opening reads the headers and succeeds; the damage comes to light only once audio is asked
    // for, so callers have to check each read as well.
    const auto read = (*loop)->read(out);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find("cut.ogg"), std::string::npos) << read.error().message();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; })) << "the rest is silence";
}

TEST(SoundDecoder, ALoopRunsOnPastItsEndWithoutAGap) {
    TempFolder dir("decoder-loop");
    // A tone that never crosses zero for long: any run of silent samples is a gap.
    std::vector<float> samples = tone(16000, 2, 0.13, 250.0, 0.4f);
    for (auto& s : samples)
        s += 0.3f;
    write_ogg(dir / "loop.ogg", 16000, 2, samples);
    const auto whole = decode_sound(dir / "loop.ogg");
    ASSERT_TRUE(whole);
    auto loop = LoopStream::open(dir / "loop.ogg");
    ASSERT_TRUE(loop);
    std::vector<float> out(16000 * 2); // 1 s, more than seven times the file
    // Blocks of 1000 frames against a file of 2080, so the third read runs over the end and must
    // go on from the start within the same call.
    for (std::size_t at = 0; at < out.size(); at += 1000 * 2)
        ASSERT_TRUE((*loop)->read(std::span(out).subspan(at, 1000 * 2)));
    const std::size_t n = whole->samples.size();
    // n covers whole stereo frames, so wrapping by samples keeps left and right in place.
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], whole->samples[i % n], 1e-5) << "sample " << i << " of a file of " << n;
}

TEST(SoundDecoder, RenderMixesTheChannelsToTheirMeanInAConstantPowerPan) {
    // The frames have means of 0.375 and 0, so the second one cancels out to silence.
    const Pcm stereo{1000, 2, {0.25f, 0.5f, -0.1f, 0.1f}};
    const auto centre = render_one_shot(stereo, 0.0f, 1.0f);
    EXPECT_EQ(centre.rate, 1000u);
    ASSERT_EQ(centre.samples.size(), 4u);
    EXPECT_FLOAT_EQ(centre.samples[0], 0.375f * 0.70710677f);
    EXPECT_FLOAT_EQ(centre.samples[1], 0.375f * 0.70710677f);
    EXPECT_NEAR(centre.samples[2], 0.0f, 1e-7);
    // Pan -1 to 1 maps to an angle of 0 to pi/2, so 0.5 gives 0.375 pi, with the cosine for the
    // left and the sine for the right. Speed changes only the stated rate, 1000 to 2000.
    const auto half_right = render_one_shot(stereo, 0.5f, 2.0f);
    EXPECT_EQ(half_right.rate, 2000u);
    EXPECT_NEAR(half_right.samples[0], 0.375f * std::cos(0.375f * std::numbers::pi_v<float>), 1e-6);
    EXPECT_NEAR(half_right.samples[1], 0.375f * std::sin(0.375f * std::numbers::pi_v<float>), 1e-6);
    // Both channels at full scale stay at full scale, all on the left at pan -1.
    const auto left = render_one_shot(Pcm{1000, 2, {1.0f, 1.0f}}, -1.0f, 1.0f);
    EXPECT_FLOAT_EQ(left.samples[0], 1.0f);
}

// A recording of three or six channels: whole, looped and as the footsteps read it, one channel
// whose every frame is the mean of the recorded frame's channels.
TEST(SoundDecoder, MoreThanTwoChannelsMixDownToTheMeanOfTheirChannels) {
    TempFolder dir("decoder-many");
    for (const std::uint16_t channels : {std::uint16_t{3}, std::uint16_t{6}}) {
        // The same tone at another level on each channel: the mean is that tone at the mean level.
        std::vector<float> samples = tone(16000, channels, 0.25, 300.0, 1.0f);
        // Channel c is scaled by 0.15 * (c + 1), so the mean is 0.3 for three channels and 0.525
        // for six. The loudest of six reaches 0.9, still below full scale.
        float mean_level = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c)
            mean_level += 0.15f * static_cast<float>(c + 1) / static_cast<float>(channels);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] *= 0.15f * static_cast<float>(i % channels + 1);
        const auto path = dir / fmt::format("many-{}.ogg", channels);
        write_ogg(path, 16000, channels, samples);
        const std::vector<float> expected = tone(16000, 1, 0.25, 300.0, mean_level);

        const auto whole = decode_sound(path);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(whole->channels, 1u);
        EXPECT_EQ(whole->rate, 16000u);
        // One sample for each recorded frame, whatever the number of channels.
        ASSERT_EQ(whole->samples.size(), expected.size());
        double err = 0, energy = 0;
        for (std::size_t i = expected.size() / 4; i < expected.size() * 3 / 4; ++i) {
            err += std::pow(whole->samples[i] - expected[i], 2);
            energy += std::pow(expected[i], 2);
        }
        EXPECT_LE(err, 0.01 * energy) << channels;

        const auto mono = decode_mono(path);
        ASSERT_TRUE(mono) << mono.error().message();
        // Exact equality: both functions must mix down in the same way, with no tolerance for a
        // different order of rounding.
        EXPECT_EQ(mono->samples, whole->samples);

        auto loop = LoopStream::open(path);
        ASSERT_TRUE(loop) << loop.error().message();
        EXPECT_EQ((*loop)->channels(), 1u);
        // Room for exactly one pass through the file, so the loop's output can be compared without
        // wrapping.
        std::vector<float> looped(whole->samples.size());
        ASSERT_TRUE((*loop)->read(looped));
        EXPECT_EQ(looped, whole->samples);
    }
}

} // namespace

TEST(OggWriter, KeepsEveryFrameWhateverItsChunksAndRefusesWhatItCannotWrite) {
    TempFolder dir("ogg-writer");
    // 1001 stereo frames: a last chunk shorter than the others, and one of a single frame.
    const auto samples = tone(16000, 2, 1001.0 / 16000, 440.0, 0.5f);
    // The length was given in seconds, and rounding could cost a frame; the chunk sizes below
    // count on exactly 1001.
    ASSERT_EQ(samples.size(), 2002u);
    // Covers a write for every frame, ten full chunks plus one frame, one full chunk plus one
    // frame, and a chunk larger than the whole sound.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, std::size_t{4096}}) {
        const auto path = dir / fmt::format("chunk-{}.ogg", chunk);
        const OggVorbisFormat format{.rate = 16000, .channels = 2, .frames_per_write = chunk};
        ASSERT_TRUE(write_ogg_vorbis(path, format, samples)) << chunk;
        const auto pcm = decode_sound(path);
        ASSERT_TRUE(pcm) << pcm.error().message();
        EXPECT_EQ(pcm->channels, std::uint16_t{2}) << chunk;
        EXPECT_EQ(pcm->samples.size(), samples.size()) << chunk;
    }
    // The writer reports a missing folder instead of creating it, and refuses zero channels with
    // the same false result.
    EXPECT_FALSE(write_ogg_vorbis(dir / "no-such-folder" / "a.ogg", {}, samples));
    EXPECT_FALSE(write_ogg_vorbis(dir / "no-channels.ogg", {.rate = 16000, .channels = 0}, samples));
}
