/*
 * Turns a list of unit faces into quads, either one per face or merged greedily into rectangles.
 * Sorting by direction, plane, material, v and u makes each mergeable layer a contiguous range and
 * each run along u a run of neighbouring indices. Rectangles grow first along u, then along v, and
 * a flag per record keeps a face from being used twice. The caller's vector is reordered, and
 * greedy mode also shrinks it to one record per key.
 */
#include <quarn_mesh/greedy.hpp>

#include <algorithm>
#include <tuple>

namespace quarn_mesh::detail {

namespace {

auto key_of(const FaceRecord& r) { return std::tie(r.dir, r.plane, r.material, r.v, r.u); }
bool same_layer(const FaceRecord& a, const FaceRecord& b) {
    return a.dir == b.dir && a.plane == b.plane && a.material == b.material;
}

// Constructed in place: a quad built as a temporary and copied in missed store forwarding.
void append_quad(std::vector<FaceQuad>& quads, const FaceRecord& r, std::int64_t du, std::int64_t dv) {
    quads.emplace_back(r.plane, r.u, r.v, du, dv, unpack_ao(r.ao), r.material, static_cast<FaceDir>(r.dir));
}

} // namespace

// unique_keys is the caller's promise that no two records share a key. With duplicates, only the
// stable sort keeps them in visiting order, which the choice of the last one below relies on.
std::vector<FaceQuad> merge_face_records(std::vector<FaceRecord>& records, bool greedy, bool unique_keys) {
    const auto less = [](const FaceRecord& a, const FaceRecord& b) { return key_of(a) < key_of(b); };
    if (unique_keys)
        std::sort(records.begin(), records.end(), less);
    else
        std::stable_sort(records.begin(), records.end(), less);
    std::vector<FaceQuad> quads;
    if (!greedy) {
        quads.reserve(records.size());
        for (const FaceRecord& r : records)
            append_quad(quads, r, 1, 1);
        return quads;
    }
    // Of faces with an equal key the last one visited wins.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size() && key_of(records[i]) == key_of(records[i + 1]))
            continue;
        records[kept++] = records[i];
    }
    records.resize(kept);

    std::vector<std::uint8_t> covered(records.size(), 0);
    std::vector<std::size_t> row_starts;
    std::size_t layer_begin = 0;
    while (layer_begin < records.size()) {
        std::size_t layer_end = layer_begin + 1;
        while (layer_end < records.size() && same_layer(records[layer_begin], records[layer_end]))
            ++layer_end;
        // The index bound comes first, so the reads stay inside the layer. Comparing v and u as
        // well rejects a gap in the row or a step into the next one.
        const auto open = [&](std::size_t i, std::int64_t v, std::int64_t u, std::uint8_t w) {
            return i < layer_end && records[i].v == v && records[i].u == u && !covered[i] && records[i].ao == w;
        };
        for (std::size_t i = layer_begin; i < layer_end; ++i) {
            if (covered[i])
                continue;
            const FaceRecord& first = records[i];
            const std::uint8_t w = first.ao;
            std::int64_t du = 1;
            while (open(i + static_cast<std::size_t>(du), first.v, first.u + du, w))
                ++du;
            row_starts.assign(1, i);
            std::int64_t dv = 1;
            for (;;) {
                // The ao of 0 is a filler, as the key leaves ao out. The search may land on a
                // later cell or on layer_end, and open() then rejects it.
                const FaceRecord probe{first.plane, first.v + dv, first.u, first.material, first.dir, 0};
                const std::size_t j = static_cast<std::size_t>(
                    std::lower_bound(records.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                     records.begin() + static_cast<std::ptrdiff_t>(layer_end), probe,
                                     [](const FaceRecord& a, const FaceRecord& b) { return key_of(a) < key_of(b); }) -
                    records.begin());
                bool row_ok = true;
                // A row joins only whole: with du = 3 from u = 2, a next row holding just u = 2
                // and 3 fails at k = 2, and dv stays as it was.
                for (std::int64_t k = 0; k < du && row_ok; ++k)
                    row_ok = open(j + static_cast<std::size_t>(k), first.v + dv, first.u + k, w);
                if (!row_ok)
                    break;
                row_starts.push_back(j);
                ++dv;
            }
            for (std::size_t start : row_starts)
                std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(start), du, 1);
            append_quad(quads, first, du, dv);
        }
        layer_begin = layer_end;
    }
    return quads;
}

} // namespace quarn_mesh::detail
