#include <quarn_asset/clip_pose.hpp>

#include <cmath>
#include <limits>

#include <quarn_asset/validate.hpp>

#include "try.hpp"

namespace quarn_asset {

namespace {

using Quat = std::array<float, 4>;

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
    if (dot < 0.0f) {
        for (auto& c : q1) c = -c;
        dot = -dot;
    }
    Quat out{};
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

double local_time(const Clip& clip, double time) {
    const double d = clip.duration_ticks;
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

// The keys around w among those carrying one channel.
template <typename Has>
void bracket(const std::vector<Keyframe>& keys, double w, Has has, const Keyframe*& earlier, const Keyframe*& later) {
    earlier = nullptr;
    later = nullptr;
    for (const Keyframe& k : keys) {
        if (!has(k)) continue;
        if (double(k.tick) <= w) earlier = &k;
        else if (!later) later = &k;
    }
}

float fraction(const Keyframe& a, const Keyframe& b, double w) {
    return static_cast<float>((w - double(a.tick)) / (double(b.tick) - double(a.tick)));
}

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

PartPose sample_track(const Track& track, const Transform& rest, double w) {
    PartPose pose{rest, true};
    const Keyframe* a = nullptr;
    const Keyframe* b = nullptr;

    bracket(track.keys, w, [](const Keyframe& k) { return k.translation.has_value(); }, a, b);
    if (a) {
        pose.transform.translation = (b && interpolates(*a))
                                         ? lerp_fixed(*a->translation, *b->translation, fraction(*a, *b, w), 256.0f)
                                         : from_fixed(*a->translation, 256.0f);
    }
    bracket(track.keys, w, [](const Keyframe& k) { return k.scale.has_value(); }, a, b);
    if (a) {
        pose.transform.scale = (b && interpolates(*a)) ? lerp_fixed(*a->scale, *b->scale, fraction(*a, *b, w), 1024.0f)
                                                       : from_fixed(*a->scale, 1024.0f);
    }
    bracket(track.keys, w, [](const Keyframe& k) { return k.rotation.has_value(); }, a, b);
    if (a) {
        const Quat q0 = normalized_key_rotation(*a->rotation);
        // Step and Linear both hold a rotation until the next rotation key.
        pose.transform.rotation = (b && a->interpolation == Interpolation::Spherical)
                                      ? slerp(q0, normalized_key_rotation(*b->rotation), fraction(*a, *b, w))
                                      : q0;
    }
    for (auto it = track.keys.rbegin(); it != track.keys.rend(); ++it) {
        if (double(it->tick) <= w && it->visibility) {
            pose.visible = *it->visibility;
            break;
        }
    }
    return pose;
}

} // namespace

std::expected<std::map<std::uint32_t, PartPose>, AssetError>
sample_clip_pose(const Asset& asset, std::string_view clip_name, double time_ticks) {
    if (!std::isfinite(time_ticks)) QA_FAIL("animation time must be finite");
    QA_CHECK(validate_part_hierarchy(asset.parts));
    QA_CHECK(validate_animation(asset.clips, asset.parts));
    const Clip* clip = nullptr;
    for (const Clip& c : asset.clips) {
        if (c.name == clip_name) {
            clip = &c;
            break;
        }
    }
    if (!clip) QA_REFUSE(AssetError::ClipNotFound{std::string(clip_name)});

    const double w = local_time(*clip, time_ticks);
    std::map<std::uint32_t, PartPose> poses;
    for (const Part& part : asset.parts) poses.emplace(part.id, PartPose{part.rest, true});
    for (const Track& track : clip->tracks) {
        const Part* part = nullptr;
        for (const Part& p : asset.parts) {
            if (p.id == track.part_id) {
                part = &p;
                break;
            }
        }
        if (!part) continue; // validation guarantees the part exists
        poses[track.part_id] = sample_track(track, part->rest, w);
    }
    return poses;
}

} // namespace quarn_asset
