// Packs the example's hand-written voxel model descriptions into QNVX assets and writes them as
// byte arrays into one C++ source, checking each asset with the reader the program uses.
//
//   brimlet_pack_models <out.cpp> <model.json>...
//
// A description:
//   {
//     "name": "Shovel",                       the asset's name (1 to 255 bytes)
//     "cell_size_m": 0.0625,                  0.25 or 0.0625
//     "parts": [                              the part tree, root first
//       { "name": "root",
//         "boxes": [                          filled in order; a later box overwrites earlier cells
//           { "at": [x, y, z], "size": [sx, sy, sz],
//             "material": "stone.granite",    a key of the content's material key table
//             "tint": "#787c82" } ] } ]       optional sRGB tint
//   }
// Only a single root part is read so far; parents, rest transforms, pivots and clips are the
// fields that articulated models add to the same parts list and the top level. Unknown fields are
// refused so that a misspelt one is never silently dropped.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

Packed pack(const json& doc, std::string_view file) {
    only_fields(doc, file, {"name", "cell_size_m", "parts"});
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

    const json& parts = field(doc, file, "parts");
    if (!parts.is_array() || parts.size() != 1)
        fail(fmt::format("{}: \"parts\" must hold exactly one root part", file));
    const json& root = parts[0];
    const std::string part_what = fmt::format("{}: part 1", file);
    only_fields(root, part_what, {"name", "boxes"});
    qnvx_test::PartRec part;
    part.name = text_field(root, part_what, "name");

    std::vector<std::string> keys;
    std::vector<std::array<std::uint8_t, 3>> tints;
    // Cells keyed in run order (z, y, x) so that neighbours of one row merge into one run.
    std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::pair<std::uint16_t, std::uint16_t>> cells;
    const json& boxes = field(root, part_what, "boxes");
    if (!boxes.is_array() || boxes.empty())
        fail(fmt::format("{}: \"boxes\" must be a non-empty list", part_what));
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const std::string what = fmt::format("{} box {}", part_what, b + 1);
        only_fields(boxes[b], what, {"at", "size", "material", "tint"});
        const auto at = triple(boxes[b], what, "at", -1'000'000);
        const auto size = triple(boxes[b], what, "size", 1);
        const auto material = slot_of(keys, text_field(boxes[b], what, "material"), file);
        const std::uint16_t tint = boxes[b].contains("tint") ? slot_of(tints, srgb(boxes[b]["tint"], what), file) : 0;
        if (std::int64_t{size[0]} * size[1] * size[2] > 1'000'000)
            fail(fmt::format("{}: more than a million cells", what));
        for (std::int32_t z = at[2]; z < at[2] + size[2]; ++z)
            for (std::int32_t y = at[1]; y < at[1] + size[1]; ++y)
                for (std::int32_t x = at[0]; x < at[0] + size[0]; ++x)
                    cells[{z, y, x}] = {material, tint};
    }

    // The container holds its material keys bytewise sorted; slots so far are in order of use.
    std::vector<std::string> sorted_keys = keys;
    std::sort(sorted_keys.begin(), sorted_keys.end());
    std::vector<std::uint16_t> sorted_slot(keys.size() + 1, 0);
    for (std::size_t i = 0; i < keys.size(); ++i)
        sorted_slot[i + 1] = static_cast<std::uint16_t>(
            std::lower_bound(sorted_keys.begin(), sorted_keys.end(), keys[i]) - sorted_keys.begin() + 1);

    std::vector<qnvx_test::Run> runs;
    for (auto [cell_at, value] : cells) {
        const auto [z, y, x] = cell_at;
        value.first = sorted_slot[value.first];
        if (!runs.empty()) {
            auto& last = runs.back();
            if (last.z == z && last.y == y && last.x + static_cast<std::int32_t>(last.len) == x &&
                last.material == value.first && last.tint == value.second) {
                ++last.len;
                continue;
            }
        }
        runs.push_back(qnvx_test::Run{part.id, x, y, z, 1, value.first, value.second});
    }

    std::vector<qnvx_test::Chunk> chunks{{"META", qnvx_test::meta(meta)}, {"MTRL", qnvx_test::mtrl(sorted_keys)}};
    if (!tints.empty())
        chunks.push_back({"PALT", qnvx_test::palt(tints)});
    chunks.push_back({"PART", qnvx_test::part({part})});
    chunks.push_back({"VOXL", qnvx_test::voxl(runs)});
    qnvx_test::File out;
    out.chunks = std::move(chunks);
    Packed packed{meta.name, qnvx_test::write(out)};
    // The program reads these bytes with this reader; a fault here must stop the build.
    if (const auto parsed = quarn_asset::Asset::parse(packed.bytes); !parsed)
        fail(fmt::format("{}: the packed asset does not read back: {}", file, parsed.error().message()));
    return packed;
}

std::string source(const std::vector<Packed>& assets) {
    std::string out = "// Made by brimlet_pack_models from examples/brimlet/content/models; not edited by hand.\n"
                      "#include \"pack_view/item_assets.hpp\"\n\n"
                      "namespace brimlet::pack_view {\nnamespace {\n\n";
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
    out += "};\n\n} // namespace\n\n"
           "std::span<const EmbeddedAsset> embedded_item_assets() { return kAssets; }\n\n"
           "} // namespace brimlet::pack_view\n";
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: brimlet_pack_models <out.cpp> <model.json>...\n");
        return 2;
    }
    try {
        std::vector<Packed> assets;
        for (int i = 2; i < argc; ++i) {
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
        const std::string text = source(assets);
        // Written beside and renamed, so an interrupted run never leaves half a source behind.
        const std::filesystem::path target = argv[1];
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
