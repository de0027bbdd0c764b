#pragma once
// Small articulated QNVX assets for the creature and player view tests.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <qnvx_writer.hpp>

namespace body_asset_fixture {

struct Model {
    std::string name = "deer";
    std::uint8_t cell_size_code = 1;
    std::array<std::int32_t, 3> pivot{0, 0, 0};
    std::vector<std::string> keys{"stone"};
    std::vector<std::array<std::uint8_t, 3>> tints{{200, 100, 50}};
    std::vector<qnvx_test::PartRec> parts{qnvx_test::PartRec{}};
    std::vector<qnvx_test::Run> runs{qnvx_test::Run{1, 0, 0, 0, 1, 1, 1}};
    std::vector<qnvx_test::ClipRec> clips{};
};

/// A clip without tracks: the rest pose at every tick.
inline qnvx_test::ClipRec still_clip(std::string name, std::uint32_t ticks) {
    qnvx_test::ClipRec clip;
    clip.name = std::move(name);
    clip.duration = ticks;
    clip.loop = 1;
    return clip;
}

/// A looping clip that slides part `part` from x = 0 at tick 0 to x = `ticks` cells at the last
/// tick, so the frame shown can be read back from where the part is drawn.
inline qnvx_test::ClipRec sliding_clip(std::string name, std::uint32_t ticks, std::uint32_t part = 1) {
    qnvx_test::ClipRec clip = still_clip(std::move(name), ticks);
    qnvx_test::TrackRec track;
    track.part = part;
    track.keys.push_back(qnvx_test::Key{0, 1, std::array<std::int32_t, 3>{0, 0, 0}});
    track.keys.push_back(
        qnvx_test::Key{ticks, 1, std::array<std::int32_t, 3>{static_cast<std::int32_t>(ticks) * 256, 0, 0}});
    clip.tracks.push_back(track);
    return clip;
}

inline qnvx_test::Bytes bytes(const Model& model) {
    qnvx_test::Meta meta;
    meta.name = model.name;
    meta.cell_size_code = model.cell_size_code;
    meta.pivot = model.pivot;
    qnvx_test::File file;
    file.chunks = {{"META", qnvx_test::meta(meta)}, {"MTRL", qnvx_test::mtrl(model.keys)}};
    if (!model.tints.empty())
        file.chunks.push_back({"PALT", qnvx_test::palt(model.tints)});
    file.chunks.push_back({"PART", qnvx_test::part(model.parts)});
    file.chunks.push_back({"VOXL", qnvx_test::voxl(model.runs)});
    if (!model.clips.empty())
        file.chunks.push_back({"ANIM", qnvx_test::anim(model.clips)});
    return qnvx_test::write(file);
}

} // namespace body_asset_fixture
