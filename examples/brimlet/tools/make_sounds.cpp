// Writes every recording the example's audio catalogue names, as mono 44.1 kHz Ogg Vorbis files
// under the folder given on the command line. Each file is synthesised from a recipe of the table
// below and a seed taken from its name, so two runs write the same samples.
//
//   make_sounds <audio folder>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/audio/ogg_writer.hpp>

namespace {

namespace fs = std::filesystem;
// Sample rate of each recording. It is an int, so kRate / 2 is a whole count of samples, while a
// product with seconds has to be cast before it can serve as a length.
constexpr int kRate = 44100;

enum class Kind {
    Steps,   ///< footfalls: filtered-noise bursts with near silence between
    Bed,     ///< a seamless loop of filtered noise, slowly swelling
    Birds,   ///< a bed with chirps
    Tone,    ///< a one-shot pitched sweep with attack and decay
    Burst,   ///< a one-shot noise burst with attack and decay
    Pulse,   ///< a loop of repeated short thumps or clicks
};

// The file name is both the output path and the seed, so renaming a row changes its sound.
// Changing another row does not. Bed, Tone and Burst leave count unread.
struct Recipe {
    std::string_view file;
    Kind kind;
    float seconds;    ///< length (Steps: ignored)
    float brightness; ///< 0..1: the one-pole low-pass coefficient of the noise, or the tone's register
    int count;        ///< Steps: footfalls; Pulse: beats per loop; Birds: chirps
};

// The size must match the number of rows: one row too many does not compile, while one too few
// leaves a zeroed recipe at the end that main would still process.
constexpr std::array<Recipe, 86> kRecipes{{
    // Footsteps: 8 steps walking, 10 running.
    {"foley/gravel-walk.ogg", Kind::Steps, 0, 0.55f, 8},
    {"foley/gravel-run.ogg", Kind::Steps, 0, 0.6f, 10},
    {"foley/snow-footsteps.ogg", Kind::Steps, 0, 0.3f, 8},
    {"foley/grass-walk.ogg", Kind::Steps, 0, 0.45f, 8},
    {"foley/grass-run.ogg", Kind::Steps, 0, 0.5f, 10},
    {"foley/tall-grass-rustle.ogg", Kind::Bed, 4.0f, 0.7f, 0},
    {"foley/mud-walk.ogg", Kind::Steps, 0, 0.2f, 8},
    {"foley/mud-run.ogg", Kind::Steps, 0, 0.25f, 10},
    {"foley/rock-walk.ogg", Kind::Steps, 0, 0.75f, 8},
    {"foley/rock-run.ogg", Kind::Steps, 0, 0.8f, 10},
    {"foley/sand-walk.ogg", Kind::Steps, 0, 0.4f, 8},
    {"foley/sand-run.ogg", Kind::Steps, 0, 0.45f, 10},
    {"foley/wood-walk.ogg", Kind::Steps, 0, 0.35f, 8},
    {"foley/wood-run.ogg", Kind::Steps, 0, 0.4f, 10},
    {"foley/water-wade.ogg", Kind::Steps, 0, 0.5f, 8},
    // Ambience beds.
    {"biomes/meadow-pipit.ogg", Kind::Birds, 8.0f, 0.15f, 6},
    {"biomes/alpine-chiffchaff.ogg", Kind::Birds, 8.0f, 0.2f, 5},
    {"biomes/swamp-ambience.ogg", Kind::Bed, 8.0f, 0.1f, 0},
    {"biomes/dry-grass-wind.ogg", Kind::Bed, 8.0f, 0.25f, 0},
    {"biomes/ocean-waves.ogg", Kind::Bed, 8.0f, 0.08f, 0},
    {"biomes/beach-waves.ogg", Kind::Bed, 8.0f, 0.12f, 0},
    {"biomes/riparian-stream.ogg", Kind::Bed, 8.0f, 0.5f, 0},
    {"biomes/temperate-forest.ogg", Kind::Birds, 8.0f, 0.1f, 7},
    {"biomes/pine-wind.ogg", Kind::Bed, 8.0f, 0.06f, 0},
    // Bird songs.
    {"birds/blackbird.ogg", Kind::Birds, 6.0f, 0.02f, 8},
    {"birds/robin.ogg", Kind::Birds, 6.0f, 0.02f, 10},
    {"birds/blackcap.ogg", Kind::Birds, 6.0f, 0.02f, 9},
    // Weather.
    {"weather/light-rain.ogg", Kind::Bed, 8.0f, 0.6f, 0},
    {"weather/heavy-rain.ogg", Kind::Bed, 8.0f, 0.8f, 0},
    {"weather/light-snow-night.ogg", Kind::Bed, 8.0f, 0.04f, 0},
    {"weather/arctic-wind-bed.ogg", Kind::Bed, 8.0f, 0.05f, 0},
    {"weather/blizzard-howling-storm.ogg", Kind::Bed, 8.0f, 0.15f, 0},
    {"weather/thunder-clap.ogg", Kind::Burst, 3.0f, 0.05f, 0},
    // Animals.
    {"animals/wolf-howl.ogg", Kind::Tone, 3.0f, 0.45f, 0},
    {"animals/wolf-chorus.ogg", Kind::Tone, 4.0f, 0.5f, 0},
    {"animals/wolf-chorus-sanctuary.ogg", Kind::Tone, 4.5f, 0.4f, 0},
    {"animals/wolf-growl.ogg", Kind::Tone, 1.2f, 0.1f, 0},
    {"animals/wolf-bite.ogg", Kind::Burst, 0.4f, 0.6f, 0},
    {"animals/wolf-bark.ogg", Kind::Tone, 0.5f, 0.35f, 0},
    {"animals/wolf-bark-pack.ogg", Kind::Tone, 0.8f, 0.3f, 0},
    {"animals/wolf-yips.ogg", Kind::Tone, 1.0f, 0.7f, 0},
    {"animals/wolf-steps.ogg", Kind::Pulse, 2.0f, 0.3f, 6},
    // Player.
    {"player/breathing-calm.ogg", Kind::Bed, 4.0f, 0.15f, 0},
    {"player/breathing-exerted.ogg", Kind::Bed, 2.5f, 0.25f, 0},
    {"player/breathing-exhausted.ogg", Kind::Bed, 2.0f, 0.3f, 0},
    {"player/breathing-accent.ogg", Kind::Burst, 0.7f, 0.3f, 0},
    // Scenario cues.
    {"scenario/fire-crackle-loop.ogg", Kind::Pulse, 4.0f, 0.85f, 23},
    {"scenario/fire-ignite-match.ogg", Kind::Burst, 0.9f, 0.7f, 0},
    {"scenario/fire-ignite-strike.ogg", Kind::Burst, 0.7f, 0.8f, 0},
    {"scenario/fire-flare.ogg", Kind::Burst, 1.5f, 0.4f, 0},
    {"scenario/fire-out-hiss.ogg", Kind::Burst, 1.8f, 0.9f, 0},
    {"scenario/fire-out-steam.ogg", Kind::Burst, 2.2f, 0.75f, 0},
    {"scenario/ice-creak-short.ogg", Kind::Tone, 0.6f, 0.2f, 0},
    {"scenario/ice-creak-lake.ogg", Kind::Tone, 2.0f, 0.15f, 0},
    {"scenario/ice-creak-foot.ogg", Kind::Tone, 0.4f, 0.25f, 0},
    {"scenario/ice-crack-sharp.ogg", Kind::Burst, 0.5f, 0.95f, 0},
    {"scenario/ice-crack-short.ogg", Kind::Burst, 0.35f, 0.9f, 0},
    {"scenario/ice-break-through.ogg", Kind::Burst, 1.6f, 0.6f, 0},
    {"scenario/ice-splash.ogg", Kind::Burst, 1.0f, 0.65f, 0},
    {"scenario/ice-splash-heavy.ogg", Kind::Burst, 1.5f, 0.55f, 0},
    {"scenario/cold-gasp.ogg", Kind::Burst, 0.8f, 0.35f, 0},
    {"scenario/underwater-loop.ogg", Kind::Bed, 6.0f, 0.03f, 0},
    {"scenario/shovel-snow-a.ogg", Kind::Burst, 0.5f, 0.3f, 0},
    {"scenario/shovel-snow-b.ogg", Kind::Burst, 0.6f, 0.3f, 0},
    {"scenario/shovel-stones.ogg", Kind::Burst, 0.6f, 0.8f, 0},
    {"scenario/shovel-dirt.ogg", Kind::Burst, 0.5f, 0.4f, 0},
    {"scenario/axe-chop-a.ogg", Kind::Tone, 0.4f, 0.3f, 0},
    {"scenario/axe-chop-b.ogg", Kind::Tone, 0.4f, 0.33f, 0},
    {"scenario/axe-chop-c.ogg", Kind::Tone, 0.45f, 0.28f, 0},
    {"scenario/log-split-a.ogg", Kind::Burst, 0.6f, 0.7f, 0},
    {"scenario/log-split-b.ogg", Kind::Burst, 0.7f, 0.65f, 0},
    {"scenario/tree-fall.ogg", Kind::Burst, 3.0f, 0.2f, 0},
    {"scenario/pickup-stone.ogg", Kind::Tone, 0.25f, 0.6f, 0},
    {"scenario/pickup-wood.ogg", Kind::Tone, 0.25f, 0.35f, 0},
    {"scenario/pickup-item.ogg", Kind::Tone, 0.2f, 0.8f, 0},
    {"scenario/note-unfold.ogg", Kind::Burst, 0.6f, 0.85f, 0},
    {"scenario/door-open.ogg", Kind::Tone, 1.0f, 0.2f, 0},
    {"scenario/door-latch.ogg", Kind::Burst, 0.3f, 0.9f, 0},
    {"scenario/door-close.ogg", Kind::Burst, 0.6f, 0.3f, 0},
    {"scenario/ladder-climb.ogg", Kind::Pulse, 2.0f, 0.4f, 4},
    {"scenario/teeth-chatter-loop.ogg", Kind::Pulse, 1.5f, 0.9f, 18},
    {"scenario/hurt.ogg", Kind::Tone, 0.5f, 0.4f, 0},
    {"scenario/death-fall.ogg", Kind::Burst, 1.5f, 0.25f, 0},
    {"scenario/heartbeat-slow-loop.ogg", Kind::Pulse, 2.0f, 0.05f, 2},
    {"scenario/heartbeat-fast-loop.ogg", Kind::Pulse, 1.0f, 0.05f, 2},
    {"scenario/ui-click.ogg", Kind::Burst, 0.08f, 0.95f, 0},
}};

// The 64-bit FNV-1a hash, used for both the random seed and the Ogg serial number. Reading each
// byte as unsigned char keeps one above 0x7f from being sign-extended into the upper bits.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The SplitMix64 generator. It is written out here because the standard library's distributions
// may give different values on another implementation, which would change the samples.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double noise() { return uniform() * 2.0 - 1.0; }
};

// One-pole low-pass noise, its level kept near 1 whatever the coefficient.
struct Noise {
    // Shared with the caller, so noise samples and the caller's own draws come from one sequence.
    // Moving or adding a draw changes everything that follows it.
    Random& random;
    double a;
    double y = 0;
    // A filter with coefficient a passes a / (2 - a) of the variance of white noise, so dividing
    // by the square root restores the level. At a = 0.01 that is a gain of about 14. Single peaks
    // can go beyond 1, and a must be above 0.
    double next() {
        y += a * (random.noise() - y);
        return y / std::sqrt(a / (2.0 - a));
    }
};

// Multiplies a linear attack, an exponential decay and a short closing ramp. With length 1 and
// attack 0.1, t = 0.05 gives 0.5 from the attack alone, and t = 0.55 gives exp(-2), about 0.14.
double envelope(double t, double length, double attack) {
    if (t < 0 || t >= length)
        return 0;
    const double rise = std::min(1.0, t / attack);
    // The exponent stays 0 during the attack, then reaches -4 at the end. The floor of 1e-3 avoids
    // a division by zero when the attack is as long as the sound.
    const double fall = std::exp(-4.0 * (t - std::min(t, attack)) / std::max(length - attack, 1e-3));
    // The decay alone would stop at about 0.018, an audible step. This ramp takes the last 20 ms,
    // or the last fifth of sounds under 0.1 s, down to zero.
    const double tail = std::min(1.0, (length - t) / std::min(0.02, length * 0.2));
    return rise * fall * tail;
}

// Maps 0..1 to 0.01..0.99. The lower bound keeps the coefficient above 0, where Noise::next would
// divide by zero.
double coefficient(float brightness) { return 0.01 + 0.98 * static_cast<double>(brightness); }

// Opens with 0.3 s of silence, then appends a burst and a gap for each footfall, so the length
// follows from the draws: 8 steps take between about 3.3 and 5.9 s.
std::vector<float> steps(const Recipe& r, Random& random) {
    std::vector<float> out(static_cast<std::size_t>(0.3 * kRate), 0.0f);
    Noise noise{random, coefficient(r.brightness)};
    for (int i = 0; i < r.count; ++i) {
        const double length = random.between(0.08, 0.25);
        const double gain = random.between(0.6, 0.9);
        const auto n = static_cast<std::size_t>(length * kRate);
        for (std::size_t k = 0; k < n; ++k)
            out.push_back(static_cast<float>(gain * 0.5 * noise.next() *
                                             envelope(static_cast<double>(k) / kRate, length, 0.008)));
        // Well over a quarter second of silence, so the cut hears each step apart.
        out.resize(out.size() + static_cast<std::size_t>(random.between(0.3, 0.45) * kRate), 0.0f);
    }
    return out;
}

// A loop: the last fade's worth of samples is blended into the start, so the end runs on into
// the beginning without a click.
std::vector<float> seamless(std::vector<float> raw, std::size_t fade) {
    // The input must hold at least twice the fade, since the result loses one fade in length and
    // must still have room for the blend at its start.
    const std::size_t n = raw.size() - fade;
    std::vector<float> out(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < fade; ++i) {
        const double w = static_cast<double>(i) / static_cast<double>(fade);
        // At i = 0 the weight is 0 and the output is raw[n], the sample that followed raw[n - 1],
        // now the last of the loop. The weight then moves steadily to the original start, half and
        // half at the middle of the fade.
        out[i] = static_cast<float>(w * raw[i] + (1.0 - w) * raw[n + i]);
    }
    return out;
}

std::vector<float> bed(const Recipe& r, Random& random) {
    const std::size_t fade = kRate / 2;
    const auto n = static_cast<std::size_t>(r.seconds * kRate);
    // Longer by one fade, which seamless takes off again, so the loop lasts exactly the recipe's
    // seconds.
    std::vector<float> raw(n + fade);
    Noise noise{random, coefficient(r.brightness)};
    // Rounds to 1, 2 or 3 cycles; 2 cycles in an 8 s loop make 0.25 Hz. With whole cycles the
    // swell has the same phase at both ends of the loop, so the volume does not jump there.
    const double swell_hz = std::round(random.between(1.0, 3.0)) / r.seconds; // whole cycles per loop
    const double phase = random.between(0.0, 2.0 * std::numbers::pi);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = 0.75 + 0.25 * std::sin(2.0 * std::numbers::pi * swell_hz * t + phase);
        raw[i] = static_cast<float>(0.25 * swell * noise.next());
    }
    auto out = seamless(std::move(raw), fade);
    // Chirps are added after the blend, so none is faded or heard twice at the loop point.
    if (r.kind == Kind::Birds) {
        for (int c = 0; c < r.count; ++c) {
            const double length = random.between(0.12, 0.4);
            // Needs the length first: a 0.4 s chirp in an 8 s loop starts between 0.05 and 7.55 s
            // and ends by 7.95 s. This also keeps the writes below inside the buffer, so a Birds
            // recipe must last longer than its longest chirp plus 0.1 s.
            const double start = random.between(0.05, r.seconds - length - 0.05);
            const double f0 = random.between(2200.0, 4200.0);
            const double sweep = random.between(-1500.0, 1500.0);
            double ph = 0;
            for (std::size_t k = 0; k < static_cast<std::size_t>(length * kRate); ++k) {
                const double t = static_cast<double>(k) / kRate;
                // The phase is summed sample by sample because the frequency changes. Taking the
                // sine of the current frequency times t would sweep twice as far.
                ph += 2.0 * std::numbers::pi * (f0 + sweep * t / length) / kRate;
                out[static_cast<std::size_t>(start * kRate) + k] +=
                    static_cast<float>(0.35 * std::sin(ph) * envelope(t, length, 0.01));
            }
        }
    }
    return out;
}

std::vector<float> one_shot(const Recipe& r, Random& random) {
    const auto n = static_cast<std::size_t>(r.seconds * kRate);
    std::vector<float> out(n);
    Noise noise{random, coefficient(r.brightness)};
    // Grows with the length and is capped at 0.2 s from 3.8 s on: a 0.4 s sound gets 0.03 s.
    const double attack = std::min(0.01 + 0.05 * r.seconds, 0.2);
    // Brightness sets the starting pitch of a Tone, from 80 to 980 Hz: 0.45 gives 485 Hz.
    const double f0 = 80.0 + 900.0 * r.brightness;
    // Ratio of the last pitch to the first: 485 Hz with 1.4 ends at 679 Hz. It is drawn for a
    // Burst too, so moving it into the Tone branch would change the noise of each Burst.
    const double bend = random.between(0.7, 1.4);
    double ph = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v;
        if (r.kind == Kind::Tone) {
            const double f = f0 * (1.0 + (bend - 1.0) * t / r.seconds);
            ph += 2.0 * std::numbers::pi * f / kRate;
            v = 0.5 * std::sin(ph) + 0.2 * std::sin(2.0 * ph) + 0.08 * noise.next();
        } else {
            v = 0.5 * noise.next();
        }
        out[i] = static_cast<float>(v * envelope(t, r.seconds, attack));
    }
    return out;
}

std::vector<float> pulses(const Recipe& r, Random& random) {
    const auto n = static_cast<std::size_t>(r.seconds * kRate);
    std::vector<float> out(n, 0.0f);
    Noise noise{random, coefficient(r.brightness)};
    // A Pulse recipe needs a count above 0.
    const double beat = r.seconds / r.count;
    for (int b = 0; b < r.count; ++b) {
        const double length = std::min(0.12, beat * 0.6);
        // The shift is at most 0.3 of the time left in the beat, so pulses never overlap and the
        // loop ends in silence. With 18 beats in 1.5 s, a beat is 0.083 s, a pulse 0.05 s and the
        // shift below 0.01 s.
        const double start = b * beat + random.between(0.0, beat - length) * 0.3;
        const double gain = random.between(0.5, 0.9);
        for (std::size_t k = 0; k < static_cast<std::size_t>(length * kRate); ++k) {
            const auto at = static_cast<std::size_t>(start * kRate) + k;
            if (at < n)
                out[at] += static_cast<float>(gain * 0.6 * noise.next() *
                                              envelope(static_cast<double>(k) / kRate, length, 0.004));
        }
    }
    return out;
}

std::vector<float> synthesise(const Recipe& r) {
    // A fresh generator for each recipe, so adding, removing or reordering rows leaves the other
    // recordings as they were.
    Random random{fnv1a(r.file)};
    switch (r.kind) {
    case Kind::Steps: return steps(r, random);
    case Kind::Bed:
    case Kind::Birds: return bed(r, random);
    case Kind::Tone:
    case Kind::Burst: return one_shot(r, random);
    case Kind::Pulse: return pulses(r, random);
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new Kind is not handled above.
    return {};
}

} // namespace

// Returns 2 for wrong usage and 1 at the first file that fails; files finished before that stay in
// place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sounds <audio folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    for (const auto& r : kRecipes) {
        const fs::path path = root / r.file;
        std::error_code ec;
        // The return value is false for a folder that already exists, so only ec, tested below,
        // tells of a failure.
        fs::create_directories(path.parent_path(), ec);
        // Written beside, then renamed, so an interrupted build leaves no half file in place.
        const fs::path partial = fs::path(path).concat(".partial");
        std::vector<float> samples = synthesise(r);
        // Noise peaks and overlapping chirps can pass full scale, so samples are limited before
        // encoding.
        for (float& s : samples)
            s = std::clamp(s, -1.0f, 1.0f);
        const quarn_client::audio::OggVorbisFormat format{
            .rate = kRate,
            .channels = 1,
            .quality = 0.4f,
            .serial = static_cast<int>(fnv1a(r.file) & 0x7fffffff),
            .encoder = "brimlet make_sounds",
            .frames_per_write = 4096,
        };
        // The order matters: the encoder runs only if the folder is there, and the rename only if
        // the encoder succeeded. The comma expression does the rename and then yields ec as the
        // condition.
        if (ec || !quarn_client::audio::write_ogg_vorbis(partial, format, samples) ||
            (fs::rename(partial, path, ec), ec)) {
            std::fprintf(stderr, "make_sounds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
