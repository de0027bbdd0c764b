/*
 * Works out the transform and visibility of each part at a given time in a clip.
 * ClipSampler::create() validates the asset and finds the clip, the constructor lists each track's
 * keys by channel, and pose() maps the time into the clip and lays the sampled tracks over the
 * rest poses. A sampler points into the clip it was made from, so the asset must outlive it with
 * its clips unchanged. sample_clip_pose() does all of this in one call and repeats the validation
 * each time, so a sampler suits repeated use.
 */
#include <quarn_asset/clip_pose.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>

#include <quarn_asset/validate.hpp>

#include "try.hpp"

namespace quarn_asset {

namespace {

using Quat = std::array<float, 4>;

// The raw integers are not scaled by 32767 first, because dividing by the length cancels any
// common factor. The length must not be zero; parse_anim refuses such keys.
Quat normalized_key_rotation(const std::array<std::int16_t, 4>& stored) {
    Quat q{};
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        q[i] = static_cast<float>(stored[i]);
        sum += q[i] * q[i];
    }
    const float len = std::sqrt(sum);
    for (auto& c : q) c /= len;
    return q;
}

Quat normalize(Quat q) {
    float sum = 0.0f;
    for (float c : q) sum += c * c;
    const float len = std::sqrt(sum);
    for (auto& c : q) c /= len;
    return q;
}

Quat slerp(const Quat& q0, Quat q1, float alpha) {
    float dot = q0[0] * q1[0] + q0[1] * q1[1] + q0[2] * q1[2] + q0[3] * q1[3];
    // A quaternion and its negative are the same rotation, so flipping one takes the shorter way
    // round: a dot of -0.5 becomes 0.5, and theta drops from 120 to 60 degrees.
    if (dot < 0.0f) {
        for (auto& c : q1) c = -c;
        dot = -dot;
    }
    Quat out{};
    // For nearly equal rotations sin(theta) approaches zero and the division below would break
    // down, so they are blended linearly. This also keeps a dot rounded above 1 away from acos.
    if (dot > 1.0f - std::numeric_limits<float>::epsilon()) {
        for (int i = 0; i < 4; ++i) out[i] = (1.0f - alpha) * q0[i] + alpha * q1[i];
        return normalize(out);
    }
    const float theta = std::acos(dot);
    const float s0 = std::sin((1.0f - alpha) * theta);
    const float s1 = std::sin(alpha * theta);
    const float st = std::sin(theta);
    for (int i = 0; i < 4; ++i) out[i] = (q0[i] * s0 + q1[i] * s1) / st;
    return normalize(out);
}

// Maps any finite time into 0 to the duration, with negative times taken as 0. For a duration of
// 100 and a time of 130, Once gives 100, Loop gives 30 and PingPong gives 70. Loop at exactly 100
// is back at 0.
double local_time(const Clip& clip, double time) {
    const double d = clip.duration_ticks;
    // This must come before the switch, as fmod with a zero divisor gives NaN.
    if (clip.duration_ticks == 0) return 0.0;
    const double t = time > 0.0 ? time : 0.0;
    switch (clip.loop_mode) {
    case LoopMode::Once: return t < d ? t : d;
    case LoopMode::Loop: return std::fmod(t, d);
    case LoopMode::PingPong: {
        const double u = std::fmod(t, 2.0 * d);
        return u <= d ? u : 2.0 * d - u;
    }
    }
    return 0.0;
}

// The keys around w among the indices (ascending tick) of the keys carrying one channel: the
// last at or before w and the first after it. Ticks are compared in double precision.
void bracket(const std::vector<Keyframe>& keys, std::span<const std::uint32_t> carrying, double w,
             const Keyframe*& earlier, const Keyframe*& later) {
    // For ticks 0, 10 and 20 and a w of 10, this finds 20, so earlier is the key at 10 and later
    // the one at 20.
    const auto after = std::upper_bound(carrying.begin(), carrying.end(), w,
                                        [&](double t, std::uint32_t i) { return t < double(keys[i].tick); });
    earlier = after == carrying.begin() ? nullptr : &keys[*std::prev(after)];
    later = after == carrying.end() ? nullptr : &keys[*after];
}

// Expects the pair from bracket(), where a.tick <= w < b.tick, so the divisor is above zero. Ticks
// 10 and 20 with a w of 15 give 0.5.
float fraction(const Keyframe& a, const Keyframe& b, double w) {
    return static_cast<float>((w - double(a.tick)) / (double(b.tick) - double(a.tick)));
}

// The earlier key of a pair decides. Spherical counts here as well, so translation and scale blend
// linearly under it.
bool interpolates(const Keyframe& k) {
    return k.interpolation == Interpolation::Linear || k.interpolation == Interpolation::Spherical;
}

template <std::size_t N, typename T>
std::array<float, N> lerp_fixed(const std::array<T, N>& a, const std::array<T, N>& b, float alpha, float unit) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const float fa = static_cast<float>(a[i]) / unit;
        const float fb = static_cast<float>(b[i]) / unit;
        out[i] = (1.0f - alpha) * fa + alpha * fb;
    }
    return out;
}

template <std::size_t N, typename T>
std::array<float, N> from_fixed(const std::array<T, N>& a, float unit) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(a[i]) / unit;
    return out;
}

} // namespace

// One track prepared for sampling. The four lists hold indices into `keys` for the keys that carry
// each channel, in the track's own order, which bracket() needs to be ascending by tick. `keys` is
// borrowed from the clip.
struct ClipSampler::TrackKeys {
    std::uint32_t part_id = 0;
    Transform rest;
    const std::vector<Keyframe>* keys = nullptr;
    std::vector<std::uint32_t> translation, scale, rotation, visibility;
};

namespace {

// Samples each channel on its own, between the nearest keys that carry it, whatever other keys lie
// between. Before a channel's first key the part keeps its rest value, or stays visible; after the
// last key that key's value holds.
PartPose sample_track(const ClipSampler::TrackKeys& track, double w) {
    const std::vector<Keyframe>& keys = *track.keys;
    PartPose pose{track.rest, true};
    const Keyframe* a = nullptr;
    const Keyframe* b = nullptr;

    bracket(keys, track.translation, w, a, b);
    if (a) {
        pose.transform.translation = (b && interpolates(*a))
                                         ? lerp_fixed(*a->translation, *b->translation, fraction(*a, *b, w), 256.0f)
                                         : from_fixed(*a->translation, 256.0f);
    }
    bracket(keys, track.scale, w, a, b);
    if (a) {
        pose.transform.scale = (b && interpolates(*a)) ? lerp_fixed(*a->scale, *b->scale, fraction(*a, *b, w), 1024.0f)
                                                       : from_fixed(*a->scale, 1024.0f);
    }
    bracket(keys, track.rotation, w, a, b);
    if (a) {
        const Quat q0 = normalized_key_rotation(*a->rotation);
        // Step and Linear both hold a rotation until the next rotation key.
        pose.transform.rotation = (b && a->interpolation == Interpolation::Spherical)
                                      ? slerp(q0, normalized_key_rotation(*b->rotation), fraction(*a, *b, w))
                                      : q0;
    }
    // The last visibility key at or before w.
    bracket(keys, track.visibility, w, a, b);
    if (a)
        pose.visible = *a->visibility;
    return pose;
}

} // namespace

ClipSampler::ClipSampler(const Asset& asset, const Clip& clip) : m_clip(&clip) {
    // Filled before the tracks, which look up their rest transforms in it, and with every part, so
    // that parts without a track still get a pose.
    for (const Part& part : asset.parts)
        m_rest.emplace(part.id, PartPose{part.rest, true});
    m_tracks.reserve(clip.tracks.size());
    for (const Track& track : clip.tracks) {
        const auto part = m_rest.find(track.part_id);
        if (part == m_rest.end())
            continue; // validation guarantees the part exists
        TrackKeys& keys = m_tracks.emplace_back();
        keys.part_id = track.part_id;
        keys.rest = part->second.transform;
        keys.keys = &track.keys;
        for (std::uint32_t i = 0; i < track.keys.size(); ++i) {
            const Keyframe& k = track.keys[i];
            if (k.translation) keys.translation.push_back(i);
            if (k.scale) keys.scale.push_back(i);
            if (k.rotation) keys.rotation.push_back(i);
            if (k.visibility) keys.visibility.push_back(i);
        }
    }
}

// These are defaulted after TrackKeys is defined, because moving or destroying m_tracks needs the
// complete type.
ClipSampler::ClipSampler(ClipSampler&&) noexcept = default;
ClipSampler& ClipSampler::operator=(ClipSampler&&) noexcept = default;
ClipSampler::~ClipSampler() = default;

std::expected<ClipSampler, AssetError> ClipSampler::create(const Asset& asset, std::string_view clip_name) {
    // Both checks run before the name is looked up, so an invalid asset is reported as such even
    // when the clip does not exist.
    QA_CHECK(validate_part_hierarchy(asset.parts));
    QA_CHECK(validate_animation(asset.clips, asset.parts));
    for (const Clip& c : asset.clips)
        if (c.name == clip_name)
            return ClipSampler(asset, c);
    QA_REFUSE(AssetError::ClipNotFound{std::string(clip_name)});
}

std::expected<std::map<std::uint32_t, PartPose>, AssetError> ClipSampler::pose(double time_ticks) const {
    if (!std::isfinite(time_ticks)) QA_FAIL("animation time must be finite");
    const double w = local_time(*m_clip, time_ticks);
    // Working on a copy leaves the rest poses intact for the next call, and parts without a track
    // come back as they are here.
    std::map<std::uint32_t, PartPose> poses = m_rest;
    for (const TrackKeys& track : m_tracks)
        poses[track.part_id] = sample_track(track, w);
    return poses;
}

std::expected<std::map<std::uint32_t, PartPose>, AssetError>
sample_clip_pose(const Asset& asset, std::string_view clip_name, double time_ticks) {
    // pose() tests this too, but doing it first reports a bad time before any fault in the asset
    // and spares the validation.
    if (!std::isfinite(time_ticks)) QA_FAIL("animation time must be finite");
    auto sampler = ClipSampler::create(asset, clip_name);
    if (!sampler)
        return std::unexpected(std::move(sampler.error()));
    return sampler->pose(time_ticks);
}

} // namespace quarn_asset
