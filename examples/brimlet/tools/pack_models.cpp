// Packs the example's hand-written voxel model descriptions into QNVX assets and writes them as
// byte arrays into one C++ source, checking each asset with the reader the program uses.
//
//   brimlet_pack_models [--function <name>] <out.cpp> <model.json>...
//
// The source defines `std::span<const EmbeddedAsset> <name>()` (embedded_item_assets by default)
// in brimlet::pack_view, declared in pack_view/item_assets.hpp.
//
// A description:
//   {
//     "name": "Shovel",                       the asset's name (1 to 255 bytes)
//     "cell_size_m": 0.0625,                  0.25 or 0.0625
//     "pivot": [x, y, z],                     optional model origin, in cells (multiples of 1/256)
//     "parts": [                              the part tree, every parent before its children
//       { "name": "root",                     unique within the asset
//         "parent": "body",                   every part but the first names an earlier one
//         "at": [x, y, z],                    optional joint position in the parent's frame, cells
//         "boxes": [                          in the part's own frame; a later box overwrites
//           { "at": [x, y, z], "size": [sx, sy, sz],
//             "material": "stone.granite",    a material key of the asset's reader
//             "tint": "#787c82" } ] } ],      optional sRGB tint
//     "clips": [                              optional animation clips
//       { "name": "walk", "ticks": 48,        duration in 60 Hz ticks
//         "loop": "loop",                     "once", "loop" (the default) or "pingpong"
//         "tracks": [
//           { "part": "leg_front_left",
//             "keys": [                       ascending ticks within the duration
//               { "tick": 0,
//                 "turn": [rx, ry, rz],       optional rotation in degrees: about x, then y, then z
//                 "move": [x, y, z] } ] } ] } ]  optional position in the parent's frame, cells
//   }
// A key with a turn is interpolated spherically towards the next key, one without linearly; a
// track without a move keeps the part's rest position. Unknown fields are refused so that a
// misspelt one is never silently dropped.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <blake3.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <brimlet/animal_visual.hpp>
#include <qnvx_writer.hpp>
#include <quarn_asset/asset.hpp>

namespace {

using nlohmann::json;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string text) { throw Failure(std::move(text)); }

void only_fields(const json& object, std::string_view what, std::initializer_list<std::string_view> known) {
    if (!object.is_object())
        fail(fmt::format("{} must be an object", what));
    for (const auto& [key, value] : object.items()) {
        bool ok = false;
        for (const auto k : known)
            ok = ok || key == k;
        if (!ok)
            fail(fmt::format("{} has an unknown field \"{}\"", what, key));
    }
}

const json& field(const json& object, std::string_view what, const char* name) {
    if (!object.contains(name))
        fail(fmt::format("{} lacks \"{}\"", what, name));
    return object.at(name);
}

std::string text_field(const json& object, std::string_view what, const char* name) {
    const json& v = field(object, what, name);
    if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 255)
        fail(fmt::format("{}: \"{}\" must be a text of 1 to 255 bytes", what, name));
    return v.get<std::string>();
}

std::array<std::int32_t, 3> triple(const json& object, std::string_view what, const char* name, std::int64_t lo) {
    const json& v = field(object, what, name);
    if (!v.is_array() || v.size() != 3)
        fail(fmt::format("{}: \"{}\" must be three integers", what, name));
    std::array<std::int32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!v[i].is_number_integer())
            fail(fmt::format("{}: \"{}\" must be three integers", what, name));
        const auto n = v[i].get<std::int64_t>();
        // Boxes stay far inside i32 so that no run end can overflow.
        if (n < lo || n > 1'000'000)
            fail(fmt::format("{}: \"{}\" value {} is out of range", what, name, n));
        out[i] = static_cast<std::int32_t>(n);
    }
    return out;
}

std::array<std::uint8_t, 3> srgb(const json& v, std::string_view what) {
    const std::string s = v.is_string() ? v.get<std::string>() : std::string();
    std::uint32_t rgb = 0;
    // from_chars takes no sign or prefix for an unsigned value, so all six digits must be hex.
    const bool ok = s.size() == 7 && s[0] == '#' &&
                    std::from_chars(s.data() + 1, s.data() + 7, rgb, 16) == std::from_chars_result{s.data() + 7, {}};
    if (!ok)
        fail(fmt::format("{}: \"tint\" must be an sRGB colour written #rrggbb", what));
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb)};
}

/// Index + 1 of `value` in `list`, appending it on first sight (slot 0 means none).
template <class T>
std::uint16_t slot_of(std::vector<T>& list, const T& value, std::string_view what) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == value)
            return static_cast<std::uint16_t>(i + 1);
    if (list.size() >= 65535)
        fail(fmt::format("{}: more than 65535 distinct entries", what));
    list.push_back(value);
    return static_cast<std::uint16_t>(list.size());
}

std::array<std::uint8_t, 16> uuid_from_name(std::string_view name) {
    // Stable across builds, distinct per asset name.
    blake3_hasher h;
    blake3_hasher_init(&h);
    const std::string_view domain = "brimlet.model.uuid";
    blake3_hasher_update(&h, domain.data(), domain.size());
    blake3_hasher_update(&h, name.data(), name.size());
    std::array<std::uint8_t, 16> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

struct Packed {
    std::string name;
    qnvx_test::Bytes bytes;
};

/// A number of cells as the container's 1/256 sub-cells; it must be a whole number of them.
std::int32_t subcells(const json& v, std::string_view what, const char* name) {
    if (!v.is_number())
        fail(fmt::format("{}: \"{}\" must hold numbers", what, name));
    const double scaled = v.get<double>() * 256.0;
    if (!(std::fabs(scaled) <= 1'000'000.0 * 256.0) || scaled != std::floor(scaled))
        fail(fmt::format("{}: \"{}\" value {} is not a multiple of 1/256 within range", what, name, v.dump()));
    return static_cast<std::int32_t>(scaled);
}

std::array<std::int32_t, 3> subcell_triple(const json& object, std::string_view what, const char* name) {
    const json& v = field(object, what, name);
    if (!v.is_array() || v.size() != 3)
        fail(fmt::format("{}: \"{}\" must be three numbers", what, name));
    return {subcells(v[0], what, name), subcells(v[1], what, name), subcells(v[2], what, name)};
}

/// Degrees about x, then y, then z, as the container's rotation (x, y, z, w scaled by 32767).
std::array<std::int16_t, 4> turn(const json& object, std::string_view what) {
    const json& v = field(object, what, "turn");
    if (!v.is_array() || v.size() != 3 || !v[0].is_number() || !v[1].is_number() || !v[2].is_number())
        fail(fmt::format("{}: \"turn\" must be three numbers of degrees", what));
    using Q = std::array<double, 4>;
    const auto axis = [](int i, double degrees) {
        const double half = degrees * (std::numbers::pi / 360.0);
        Q q{0.0, 0.0, 0.0, std::cos(half)};
        q[i] = std::sin(half);
        return q;
    };
    const auto mul = [](const Q& a, const Q& b) {
        return Q{a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                 a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                 a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                 a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
    };
    const Q q = mul(axis(2, v[2].get<double>()), mul(axis(1, v[1].get<double>()), axis(0, v[0].get<double>())));
    std::array<std::int16_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(q[i] * 32767.0));
    return out;
}

std::uint32_t count_field(const json& object, std::string_view what, const char* name, std::uint32_t most) {
    const json& v = field(object, what, name);
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > most)
        fail(fmt::format("{}: \"{}\" must be a whole number from 0 to {}", what, name, most));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

using CellMap = std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::pair<std::uint16_t, std::uint16_t>>;

/// The part's boxes as cells keyed in run order (z, y, x), so that neighbours of one row merge.
CellMap part_cells(const json& part, std::string_view what, std::vector<std::string>& keys,
                   std::vector<std::array<std::uint8_t, 3>>& tints, std::string_view file) {
    CellMap cells;
    const json& boxes = field(part, what, "boxes");
    if (!boxes.is_array() || boxes.empty())
        fail(fmt::format("{}: \"boxes\" must be a non-empty list", what));
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const std::string box_what = fmt::format("{} box {}", what, b + 1);
        only_fields(boxes[b], box_what, {"at", "size", "material", "tint"});
        const auto at = triple(boxes[b], box_what, "at", -1'000'000);
        const auto size = triple(boxes[b], box_what, "size", 1);
        const auto material = slot_of(keys, text_field(boxes[b], box_what, "material"), file);
        const std::uint16_t tint =
            boxes[b].contains("tint") ? slot_of(tints, srgb(boxes[b]["tint"], box_what), file) : 0;
        if (std::int64_t{size[0]} * size[1] * size[2] > 1'000'000)
            fail(fmt::format("{}: more than a million cells", box_what));
        for (std::int32_t z = at[2]; z < at[2] + size[2]; ++z)
            for (std::int32_t y = at[1]; y < at[1] + size[1]; ++y)
                for (std::int32_t x = at[0]; x < at[0] + size[0]; ++x)
                    cells[{z, y, x}] = {material, tint};
    }
    return cells;
}

std::vector<qnvx_test::ClipRec> clips_of(const json& doc, std::string_view file,
                                         const std::map<std::string, std::uint32_t>& part_ids) {
    std::vector<qnvx_test::ClipRec> clips;
    if (!doc.contains("clips"))
        return clips;
    const json& list = doc.at("clips");
    if (!list.is_array() || list.size() > 256)
        fail(fmt::format("{}: \"clips\" must be a list of at most 256 clips", file));
    for (std::size_t c = 0; c < list.size(); ++c) {
        const std::string what = fmt::format("{}: clip {}", file, c + 1);
        only_fields(list[c], what, {"name", "ticks", "loop", "tracks"});
        qnvx_test::ClipRec clip;
        clip.name = text_field(list[c], what, "name");
        clip.duration = count_field(list[c], what, "ticks", brimlet::animal_visual::kClipPoseBudget);
        clip.loop = 1;
        if (list[c].contains("loop")) {
            const json& loop = list[c].at("loop");
            if (loop == json("once"))
                clip.loop = 0;
            else if (loop == json("pingpong"))
                clip.loop = 2;
            else if (loop != json("loop"))
                fail(fmt::format("{}: \"loop\" must be \"once\", \"loop\" or \"pingpong\"", what));
        }
        for (const auto& earlier : clips)
            if (earlier.name == clip.name)
                fail(fmt::format("{}: a second clip is named \"{}\"", what, clip.name));
        const json& tracks = field(list[c], what, "tracks");
        if (!tracks.is_array())
            fail(fmt::format("{}: \"tracks\" must be a list", what));
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const std::string track_what = fmt::format("{} track {}", what, t + 1);
            only_fields(tracks[t], track_what, {"part", "keys"});
            const auto found = part_ids.find(text_field(tracks[t], track_what, "part"));
            if (found == part_ids.end())
                fail(fmt::format("{}: \"part\" names no part", track_what));
            qnvx_test::TrackRec track;
            track.part = found->second;
            const json& keys = field(tracks[t], track_what, "keys");
            if (!keys.is_array() || keys.empty())
                fail(fmt::format("{}: \"keys\" must be a non-empty list", track_what));
            for (std::size_t k = 0; k < keys.size(); ++k) {
                const std::string key_what = fmt::format("{} key {}", track_what, k + 1);
                only_fields(keys[k], key_what, {"tick", "turn", "move"});
                qnvx_test::Key key;
                key.tick = count_field(keys[k], key_what, "tick", clip.duration);
                if (!track.keys.empty() && key.tick <= track.keys.back().tick)
                    fail(fmt::format("{}: ticks must ascend", key_what));
                if (keys[k].contains("turn"))
                    key.q = turn(keys[k], key_what);
                if (keys[k].contains("move"))
                    key.t = subcell_triple(keys[k], key_what, "move");
                if (!key.q && !key.t)
                    fail(fmt::format("{}: a key needs a \"turn\" or a \"move\"", key_what));
                key.interp = key.q ? 2 : 1;
                track.keys.push_back(key);
            }
            clip.tracks.push_back(std::move(track));
        }
        // The container keeps one track per part, ascending by part.
        std::sort(clip.tracks.begin(), clip.tracks.end(),
                  [](const auto& a, const auto& b) { return a.part < b.part; });
        for (std::size_t t = 1; t < clip.tracks.size(); ++t)
            if (clip.tracks[t].part == clip.tracks[t - 1].part)
                fail(fmt::format("{}: a part has two tracks", what));
        clips.push_back(std::move(clip));
    }
    return clips;
}

Packed pack(const json& doc, std::string_view file) {
    only_fields(doc, file, {"name", "cell_size_m", "pivot", "parts", "clips"});
    qnvx_test::Meta meta;
    meta.name = text_field(doc, file, "name");
    meta.uuid = uuid_from_name(meta.name);
    const json& cell = field(doc, file, "cell_size_m");
    if (cell == json(0.25))
        meta.cell_size_code = 0;
    else if (cell == json(0.0625))
        meta.cell_size_code = 1;
    else
        fail(fmt::format("{}: \"cell_size_m\" must be 0.25 or 0.0625", file));
    if (doc.contains("pivot"))
        meta.pivot = subcell_triple(doc, file, "pivot");

    const json& parts = field(doc, file, "parts");
    if (!parts.is_array() || parts.empty() || parts.size() > 1024)
        fail(fmt::format("{}: \"parts\" must hold 1 to 1024 parts", file));
    std::vector<std::string> keys;
    std::vector<std::array<std::uint8_t, 3>> tints;
    std::vector<qnvx_test::PartRec> records;
    std::vector<CellMap> cells;
    // Ids in listed order with every parent listed first keep the records in the reader's
    // canonical order: each next record is the lowest id whose parent is already placed.
    std::map<std::string, std::uint32_t> part_ids;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::string what = fmt::format("{}: part {}", file, p + 1);
        only_fields(parts[p], what, {"name", "parent", "at", "boxes"});
        qnvx_test::PartRec part;
        part.id = static_cast<std::uint32_t>(p + 1);
        part.name = text_field(parts[p], what, "name");
        if (p == 0 && parts[p].contains("parent"))
            fail(fmt::format("{}: the first part is the root and has no \"parent\"", what));
        if (p > 0) {
            const auto parent = part_ids.find(text_field(parts[p], what, "parent"));
            if (parent == part_ids.end())
                fail(fmt::format("{}: \"parent\" must name a part listed before it", what));
            part.parent = parent->second;
        }
        if (parts[p].contains("at"))
            part.t = subcell_triple(parts[p], what, "at");
        if (!part_ids.emplace(part.name, part.id).second)
            fail(fmt::format("{}: a second part is named \"{}\"", what, part.name));
        cells.push_back(part_cells(parts[p], what, keys, tints, file));
        records.push_back(std::move(part));
    }
    const auto clips = clips_of(doc, file, part_ids);
    // The program samples every tick of every clip for every part; it refuses more than this.
    std::uint64_t poses = 0;
    for (const auto& clip : clips) {
        poses += std::max<std::uint64_t>(clip.duration, 1) * records.size();
        if (poses > brimlet::animal_visual::kClipPoseBudget)
            fail(fmt::format("{}: the clips' ticks times the {} parts exceed the {}-pose sampling budget", file,
                             records.size(), brimlet::animal_visual::kClipPoseBudget));
    }

    // The container holds its material keys bytewise sorted; slots so far are in order of use.
    std::vector<std::string> sorted_keys = keys;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    std::vector<std::uint16_t> sorted_slot(keys.size() + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i)
        sorted_slot[i + 1] = static_cast<std::uint16_t>(
            std::lower_bound(sorted_keys.begin(), sorted_keys.end(), keys[i]) - sorted_keys.begin() + 1);

    // Runs sorted by part, then z, y, x, as the reader requires.
    std::vector<qnvx_test::Run> runs;
    for (std::size_t p = 0; p < records.size(); ++p) {
        const std::size_t first = runs.size();
        for (auto [cell_at, value] : cells[p]) {
            const auto [z, y, x] = cell_at;
            value.first = sorted_slot[value.first];
            if (runs.size() > first) {
                auto& last = runs.back();
                if (last.z == z && last.y == y && last.x + static_cast<std::int32_t>(last.len) == x &&
                    last.material == value.first && last.tint == value.second) {
                    ++last.len;
                    continue;
                }
            }
            runs.push_back(qnvx_test::Run{records[p].id, x, y, z, 1, value.first, value.second});
        }
    }

    std::vector<qnvx_test::Chunk> chunks{{"META", qnvx_test::meta(meta)}, {"MTRL", qnvx_test::mtrl(sorted_keys)}};
    if (!tints.empty())
        chunks.push_back({"PALT", qnvx_test::palt(tints)});
    chunks.push_back({"PART", qnvx_test::part(records)});
    chunks.push_back({"VOXL", qnvx_test::voxl(runs)});
    if (!clips.empty())
        chunks.push_back({"ANIM", qnvx_test::anim(clips)});
    qnvx_test::File out;
    out.chunks = std::move(chunks);
    Packed packed{meta.name, qnvx_test::write(out)};
    // The program reads these bytes with this reader; a fault here must stop the build.
    if (const auto parsed = quarn_asset::Asset::parse(packed.bytes); !parsed)
        fail(fmt::format("{}: the packed asset does not read back: {}", file, parsed.error().message()));
    return packed;
}

std::string source(const std::vector<Packed>& assets, std::string_view function) {
    std::string out = "// Made by brimlet_pack_models from examples/brimlet/content/models; not edited by hand.\n"
                      "#include \"pack_view/item_assets.hpp\"\n\n"
                      "namespace brimlet::pack_view {\n" +
                      // Named after the function: two packed sources may share a batch.
                      fmt::format("namespace {}_bytes {{\n\n", function);
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out += fmt::format("// {}\nconstexpr std::uint8_t kAsset{}[] = {{", assets[i].name, i);
        for (std::size_t k = 0; k < assets[i].bytes.size(); ++k)
            out += fmt::format("{}{}", k % 20 == 0 ? "\n    " : " ", static_cast<unsigned>(assets[i].bytes[k])) +
                   (k + 1 < assets[i].bytes.size() ? "," : "");
        out += "\n};\n\n";
    }
    out += "constexpr EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        out += fmt::format("    {{\"{}\", kAsset{}}},\n", assets[i].name, i);
    out += fmt::format("}};\n\n}} // namespace {0}_bytes\n\n"
                       "std::span<const EmbeddedAsset> {0}() {{ return {0}_bytes::kAssets; }}\n\n"
                       "}} // namespace brimlet::pack_view\n",
                       function);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::string_view function = "embedded_item_assets";
    int first = 1;
    if (argc > 2 && std::string_view(argv[1]) == "--function") {
        function = argv[2];
        first = 3;
    }
    const auto identifier = [](std::string_view name) {
        return !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
               std::all_of(name.begin(), name.end(), [](char c) {
                   return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    if (argc < first + 2 || !identifier(function)) {
        std::fprintf(stderr, "usage: brimlet_pack_models [--function <name>] <out.cpp> <model.json>...\n");
        return 2;
    }
    try {
        std::vector<Packed> assets;
        for (int i = first + 1; i < argc; ++i) {
            const std::string file = std::filesystem::path(argv[i]).filename().string();
            std::ifstream in(argv[i], std::ios::binary);
            if (!in)
                fail(fmt::format("{}: cannot be read", file));
            json doc;
            try {
                doc = json::parse(in);
            } catch (const json::parse_error& e) {
                fail(fmt::format("{}: {}", file, e.what()));
            }
            Packed packed = pack(doc, file);
            for (const auto& earlier : assets)
                if (earlier.name == packed.name)
                    fail(fmt::format("{}: a second asset is named \"{}\"", file, packed.name));
            for (const char c : packed.name)
                if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
                    fail(fmt::format("{}: the name may not hold quotes, backslashes or control bytes", file));
            assets.push_back(std::move(packed));
        }
        const std::string text = source(assets, function);
        // Written beside and renamed, so an interrupted run never leaves half a source behind.
        const std::filesystem::path target = argv[first];
        const std::filesystem::path partial = target.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush())
                fail(fmt::format("{}: cannot be written", partial.string()));
        }
        std::filesystem::rename(partial, target);
    } catch (const Failure& e) {
        std::fprintf(stderr, "brimlet_pack_models: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "brimlet_pack_models: %s\n", e.what());
        return 1;
    }
    return 0;
}
