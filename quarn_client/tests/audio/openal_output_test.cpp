/*
 * Plays sounds through OpenAL's loopback device, which renders into memory on request, and
 * compares the frames with calculated or decoded ones. Each playback case opens its own output,
 * makes a voice, appends a one-shot or a looping stream and then pulls frames with render.
 * Playback advances by the frames pulled and not by a clock, so a test knows exactly how far a
 * voice has got. Two table tests cover the error texts.
 */
#include <quarn_client/audio/openal_output.hpp>

#include <cmath>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <quarn_client/audio/sound_decoder.hpp>

#include "audio_fixtures.hpp"

namespace {

using namespace quarn_client::audio;
using namespace quarn_client::audio::testing;

constexpr std::uint32_t kLoopbackRate = 48000;

// Gives null after recording a failure, since ASSERT macros work only in functions returning void;
// callers must assert on the pointer. The message is built only if the check fails, so error() is
// not called on a good result.
std::unique_ptr<OpenAlOutput> openal_loopback() {
    auto out = OpenAlOutput::open_loopback(kLoopbackRate);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(*out) : nullptr;
}

// Measures how long a sound was heard. The samples are interleaved pairs, so the vector must have
// an even length; a frame counts when its two magnitudes add up to more than 0.05.
std::size_t openal_loud_frames(const std::vector<float>& stereo) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < stereo.size(); i += 2)
        n += std::abs(stereo[i]) + std::abs(stereo[i + 1]) > 0.05f ? 1 : 0;
    return n;
}

TEST(OpenAlOutput, OpenErrorTexts) {
    using E = OpenAlOpenError;
    // Error codes are padded to four hex digits, so 0x1 reads 0x0001.
    const std::pair<E, std::string> cases[] = {
        {E{E::NoThreadContexts{}}, "the audio library cannot bind a context to one thread"},
        {E{E::NoUnmixedFloat{}}, "the audio library cannot play f32 buffers unmixed"},
        {E{E::NoDevice{}}, "no audio output device could be opened"},
        {E{E::NoLoopback{}}, "the audio library has no loopback device"},
        {E{E::NoLoopbackDevice{}}, "no loopback audio device could be opened"},
        {E{E::LoopbackFormat{44100}}, "the loopback device cannot render stereo f32 at 44100 Hz"},
        {E{E::NoContext{0xa004}}, "cannot make an audio context: OpenAL error 0xa004"},
        {E{E::NoContext{0x1}}, "cannot make an audio context: OpenAL error 0x0001"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(OpenAlOutput, OutputErrorTexts) {
    using E = AudioOutputError;
    // Open and Backend pass on the inner text unchanged, while the others put their own words
    // before the code.
    const std::pair<E, std::string> cases[] = {
        {E{E::Open{OpenAlOpenError{OpenAlOpenError::LoopbackFormat{22050}}}},
         "the loopback device cannot render stereo f32 at 22050 Hz"},
        {E{E::NoVoice{0xa004}}, "no audio voice is left: OpenAL error 0xa004"},
        {E{E::BufferLoad{0xa003}}, "cannot load a sound buffer: OpenAL error 0xa003"},
        {E{E::BufferPlay{0x2}}, "cannot play a sound buffer: OpenAL error 0x0002"},
        {E{E::StreamPlay{0xa005}}, "cannot play a looping sound: OpenAL error 0xa005"},
        {E{E::Backend{"no device here"}}, "no device here"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(OpenAlLoopback, OneShotsComeOutAsRenderedAtTheirPan) {
    struct Case {
        float pan;
        float left, right;
    };
    for (const Case c : {Case{0.0f, 0.70710677f, 0.70710677f}, Case{-1.0f, 1.0f, 0.0f}, Case{1.0f, 0.0f, 1.0f}}) {
        auto out = openal_loopback();
        ASSERT_TRUE(out);
        // A quarter of a second at a constant 0.5, which is 12000 frames. In the centre each side
        // gets 0.5 * 0.7071 = 0.354.
        const Pcm level{kLoopbackRate, 1, std::vector<float>(kLoopbackRate / 4, 0.5f)};
        const auto voice = out->create_voice();
        ASSERT_TRUE(voice);
        ASSERT_TRUE(out->append(*voice, render_one_shot(level, c.pan, 1.0f)));
        EXPECT_TRUE(out->playing(*voice));
        const auto frames = out->render(kLoopbackRate / 8);
        for (std::size_t i = 1000; i < 4000; ++i) {
            ASSERT_NEAR(frames[2 * i], 0.5f * c.left, 1e-4) << c.pan << " frame " << i;
            ASSERT_NEAR(frames[2 * i + 1], 0.5f * c.right, 1e-4) << c.pan << " frame " << i;
        }
        // 6000 of the 12000 frames are still to come and this pulls 12000, so the voice is past
        // its end when it is asked.
        out->render(kLoopbackRate / 4);
        EXPECT_FALSE(out->playing(*voice)) << "played to its end";
    }
}

TEST(OpenAlLoopback, SpeedTwoHalvesATonesLengthAndVolumeScales) {
    struct Case {
        float speed, volume;
        std::size_t frames;
    };
    // The tone lasts half a second, 24000 frames; double speed leaves 12000 and half speed
    // stretches it to 48000. The two seconds rendered below hold even the longest.
    for (const Case c : {Case{1.0f, 1.0f, 24000}, Case{2.0f, 1.0f, 12000}, Case{0.5f, 0.5f, 48000}}) {
        auto out = openal_loopback();
        ASSERT_TRUE(out);
        auto tone_pcm = Pcm{kLoopbackRate, 1, tone(kLoopbackRate, 1, 0.5, 300.0, 0.2f)};
        // Lifts the tone to between 0.3 and 0.7. Without this its zero crossings would count as
        // quiet frames and the measured length would fall short. At half volume the lowest frame
        // still sums to about 0.21, well above 0.05.
        for (auto& s : tone_pcm.samples)
            s += 0.5f;
        const auto voice = out->create_voice();
        ASSERT_TRUE(voice);
        out->set_volume(*voice, c.volume);
        ASSERT_TRUE(out->append(*voice, render_one_shot(tone_pcm, 0.0f, c.speed)));
        const auto frames = out->render(kLoopbackRate * 2);
        EXPECT_NEAR(static_cast<double>(openal_loud_frames(frames)), static_cast<double>(c.frames), c.frames * 0.01) << c.speed;
        float peak = 0.0f;
        for (const float s : frames)
            peak = std::max(peak, s);
        // The highest sample is 0.5 + 0.2 = 0.7, so the peak is about 0.495 at full volume and
        // 0.247 at half.
        EXPECT_NEAR(peak, 0.7f * 0.70710677f * c.volume, 0.01f) << c.speed;
    }
}

TEST(OpenAlLoopback, ALoopPlaysPastItsFilesEndWithoutAGapMonoOnBothChannels) {
    TempFolder dir("loopback");
    for (const std::uint16_t channels : {1, 2}) {
        auto samples = tone(kLoopbackRate, channels, 0.1, 220.0, 0.2f);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] += 0.5f + (i % channels == 1 ? 0.1f : 0.0f); // the right channel sits higher
        const auto path = dir / fmt::format("loop{}.ogg", channels);
        write_ogg(path, kLoopbackRate, channels, samples);
        // Vorbis is lossy, so the expected frames come from decoding the same file, not from the
        // generated samples; that allows a tolerance of 1e-4.
        const auto whole = decode_sound(path);
        ASSERT_TRUE(whole);
        auto out = openal_loopback();
        ASSERT_TRUE(out);
        auto stream = LoopStream::open(path);
        ASSERT_TRUE(stream);
        const auto voice = out->create_voice();
        ASSERT_TRUE(voice);
        ASSERT_TRUE(out->append_stream(*voice, std::move(*stream)));
        // Two seconds, twenty times the file, pumped every 1024 frames (21 ms) like a worker's passes.
        std::vector<float> all;
        // 94 * 1024 is 96256 frames, against 4800 in the file. 1024 does not divide 4800, so the
        // loop point falls inside a rendered block.
        for (int i = 0; i < 94; ++i) {
            const auto chunk = out->render(1024);
            all.insert(all.end(), chunk.begin(), chunk.end());
            out->pump();
        }
        const std::size_t n = whole->frames();
        // Wrapping the index at the file's length means that one frame missing or added at a loop
        // point shifts everything after it and fails.
        for (std::size_t i = 0; i < all.size() / 2; ++i) {
            const float left = whole->samples[(i % n) * channels];
            // For mono, channels - 1 is 0 and both sides expect the same sample. For stereo it
            // picks the right one, whose extra 0.1 exposes swapped or merged channels.
            const float right = whole->samples[(i % n) * channels + channels - 1];
            ASSERT_NEAR(all[2 * i], left, 1e-4) << channels << " channels, frame " << i << " of a file of " << n;
            ASSERT_NEAR(all[2 * i + 1], right, 1e-4) << channels << " channels, frame " << i;
        }
        EXPECT_TRUE(out->playing(*voice));
        // A loop has no end of its own, so it has to be stopped before playing turns false.
        out->stop(*voice);
        EXPECT_FALSE(out->playing(*voice));
    }
}

} // namespace
