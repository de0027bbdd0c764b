/*
 * Splits the solid cells of one brick into components joined through cell faces, and answers which
 * component a cell belongs to. label_brick returns at once for full and empty bricks; otherwise it
 * turns the cells into row bitmasks, cuts those into runs, unites touching runs and numbers the
 * roots. Totals, face flags and the stored form are then derived from the runs and rows, and
 * label_at and component_cells read that stored form back. The run tables live in a per-thread
 * scratch that each call refills. All runs must be listed before any are joined, and all joins
 * must be done before numbering starts.
 */
#include <quarn_structure/brick_labels.hpp>

#include <algorithm>
#include <bit>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quarn_core/expect.hpp>

// Labelling works on x rows: row r = y + 32z is one word whose bit x says whether cell
// (x, y, z) is solid. Components are found as unions of maximal runs of set bits: a run joins the
// overlapping runs of the row below (y - 1) and the row behind (z - 1). A union keeps the smaller
// run as root, so each root is its component's first run in cell order and numbering roots in run
// order numbers components by their lowest cell index, as a flood fill in index order would.

namespace quarn_structure {

namespace {

using quarn_voxel::Brick;
using quarn_voxel::kBrickCells;
using quarn_voxel::MaterialId;

// One row for each (y, z) pair, 32 by 32.
constexpr std::uint32_t kRows = 1024;
constexpr std::uint32_t kAllOnes = 0xffff'ffffu;

using Rows = std::array<std::uint32_t, kRows>;

// Treats material 0 as air, whereas the palette path compares with kAir, so the two must agree for
// both paths to give the same rows.
void rows_from_dense(const MaterialId* cells, Rows& rows) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (std::uint32_t r = 0; r < kRows; ++r) {
        const auto* p = reinterpret_cast<const __m128i*>(cells + 32 * r);
        const __m128i e0 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 0), zero);
        const __m128i e1 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 1), zero);
        const __m128i e2 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 2), zero);
        const __m128i e3 = _mm_cmpeq_epi16(_mm_loadu_si128(p + 3), zero);
        // Signed saturation packs 0xffff to 0xff and 0 to 0, so each cell shrinks to one byte and
        // then to one mask bit, still in x order: e0 supplies bits 0 to 7, e1 bits 8 to 15.
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(e0, e1)));
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(e2, e3)));
        // The comparisons marked air, so the joined mask is inverted to mark solid cells.
        rows[r] = ~(low | high << 16);
    }
#else
    for (std::uint32_t r = 0; r < kRows; ++r) {
        std::uint32_t mask = 0;
        for (std::uint32_t x = 0; x < 32; ++x)
            mask |= std::uint32_t{cells[32 * r + x] != 0} << x;
        rows[r] = mask;
    }
#endif
}

// Solid where the palette index differs from `air_index`, the one palette entry that is air.
void rows_from_indices(const std::uint8_t* indices, std::uint8_t air_index, Rows& rows) {
#if defined(__SSE2__)
    const __m128i air = _mm_set1_epi8(static_cast<char>(air_index));
    for (std::uint32_t r = 0; r < kRows; ++r) {
        const auto* p = reinterpret_cast<const __m128i*>(indices + 32 * r);
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), air)));
        const auto high =
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), air)));
        rows[r] = ~(low | high << 16);
    }
#else
    for (std::uint32_t r = 0; r < kRows; ++r) {
        std::uint32_t mask = 0;
        for (std::uint32_t x = 0; x < 32; ++x)
            mask |= std::uint32_t{indices[32 * r + x] != air_index} << x;
        rows[r] = mask;
    }
#endif
}

// Reads the brick's own storage where it can and expands it to a dense copy only as a last resort.
void solid_rows(const Brick& brick, Rows& rows) {
    if (const auto* dense = brick.dense_cells()) {
        rows_from_dense(dense->data(), rows);
        return;
    }
    if (const auto* palette = brick.palette()) {
        // Palette entries are distinct materials, so at most one of them is air.
        std::uint32_t air_entries = 0;
        std::uint8_t air_index = 0;
        for (std::uint64_t k = 0; k < palette->length && k < palette->entries.size(); ++k) {
            if (palette->entries[k] == quarn_voxel::kAir) {
                ++air_entries;
                air_index = static_cast<std::uint8_t>(k);
            }
        }
        // A single comparison per cell works only with exactly one air entry; any other count
        // falls through to the expanded cells, where each material is tested itself.
        if (air_entries == 1) {
            rows_from_indices(palette->indices.data(), air_index, rows);
            return;
        }
    }
    const std::vector<MaterialId> cells = brick.to_dense();
    rows_from_dense(cells.data(), rows);
}

// Both ends are inclusive, so a full row is 0 to 31 and the length is x_last - x_first + 1.
struct Run {
    std::uint16_t row;
    std::uint8_t x_first;
    std::uint8_t x_last;
};

// At most 16 runs per row; reused per thread so labelling allocates only its result.
struct Scratch {
    // The vectors are parallel, indexed by run number. The runs of row r are row_begin[r] up to
    // but excluding row_begin[r + 1], and the extra last entry closes the final row. With 1024
    // rows of at most 16 runs there are at most 16384, so run numbers fit 16 bits.
    std::vector<Run> runs;
    std::vector<std::uint16_t> parent;
    std::vector<std::uint16_t> run_label;
    std::array<std::uint16_t, kRows + 1> row_begin{};
};

// The contents are left over from the thread's previous call, so a caller must reset what it uses.
// The reservation covers the worst case of alternating solid and air cells, so the vectors do not
// grow later.
Scratch& scratch() {
    thread_local Scratch s = [] {
        Scratch made;
        made.runs.reserve(kBrickCells / 2);
        made.parent.reserve(kBrickCells / 2);
        made.run_label.reserve(kBrickCells / 2);
        return made;
    }();
    return s;
}

// Halves the path while walking, pointing each visited run at its grandparent. A parent is never
// larger than its child, so the walk ends at a run that is its own parent.
std::uint16_t find_root(std::vector<std::uint16_t>& parent, std::uint16_t a) {
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

// Runs that already share a root are left alone. The order of the two arguments does not affect
// which root survives.
void unite(std::vector<std::uint16_t>& parent, std::uint16_t a, std::uint16_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// Joins every pair of overlapping runs of two rows.
void join_rows(Scratch& s, std::uint32_t row_a, std::uint32_t row_b) {
    // Both rows list their runs by ascending x, so one pass over the two lists finds every
    // overlap.
    std::uint32_t i = s.row_begin[row_a];
    const std::uint32_t i_end = s.row_begin[row_a + 1];
    std::uint32_t j = s.row_begin[row_b];
    const std::uint32_t j_end = s.row_begin[row_b + 1];
    while (i < i_end && j < j_end) {
        const Run& a = s.runs[i];
        const Run& b = s.runs[j];
        // Runs must share an x column to touch; 0..3 and 4..6 in neighbouring rows meet only
        // diagonally and stay apart.
        if (a.x_last < b.x_first) {
            ++i;
        } else if (b.x_last < a.x_first) {
            ++j;
        } else {
            unite(s.parent, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j));
            // Only the run that ends first is finished, as the other may overlap more. For a =
            // 0..9 against b = 2..3 and 6..7, j advances twice while i stays, so both are joined
            // to a.
            if (a.x_last < b.x_last)
                ++i;
            else
                ++j;
        }
    }
}

// Faces run x = 0, x = 31, y = 0, y = 31, z = 0, z = 31. The x faces hold a word per z with bit y,
// the y faces a word per z with bit x, and the z faces a word per y with bit x. A solid cell (31,
// 3, 5) sets bit 3 of bits[1][5].
FaceBits face_bits_of(const Rows& rows) {
    FaceBits bits{};
    for (std::uint32_t z = 0; z < 32; ++z) {
        for (std::uint32_t y = 0; y < 32; ++y) {
            const std::uint32_t row = rows[y + 32 * z];
            bits[0][z] |= (row & 1u) << y;
            bits[1][z] |= (row >> 31) << y;
        }
        bits[2][z] = rows[32 * z];
        bits[3][z] = rows[31 + 32 * z];
    }
    for (std::uint32_t y = 0; y < 32; ++y) {
        bits[4][y] = rows[y];
        bits[5][y] = rows[y + 32 * 31];
    }
    return bits;
}

// Gives directly what the general path would add up for a full brick: one component with every
// cell, every y layer and all six faces.
BrickLabels all_solid() {
    BrickLabels labels;
    labels.storage = BrickLabels::AllSolid{};
    labels.components.push_back(BrickComponent{kBrickCells, kAllOnes, {1, 1, 1, 1, 1, 1}});
    for (auto& face : labels.face_bits)
        face.fill(kAllOnes);
    labels.component_count = 1;
    return labels;
}

BrickLabels no_solid() {
    BrickLabels labels;
    labels.storage = BrickLabels::NoSolid{};
    return labels;
}

} // namespace

BrickLabels label_brick(const Brick& brick) {
    const std::uint32_t solid = brick.solid_cells();
    if (solid == kBrickCells)
        return all_solid();
    if (solid == 0)
        return no_solid();

    Rows rows;
    solid_rows(brick, rows);

    Scratch& s = scratch();
    s.runs.clear();
    for (std::uint32_t r = 0; r < kRows; ++r) {
        s.row_begin[r] = static_cast<std::uint16_t>(s.runs.size());
        std::uint32_t bits = rows[r];
        while (bits != 0) {
            const auto first = static_cast<std::uint32_t>(std::countr_zero(bits));
            // The shift brings in zeros from the top, so the count of ones stops at the end of
            // this run. For bits 0b1110110 the first pass yields 1..2 and leaves 0b1110000, and
            // the second yields 4..6.
            const std::uint32_t from_first = bits >> first;
            const auto length = static_cast<std::uint32_t>(std::countr_one(from_first));
            s.runs.push_back(Run{static_cast<std::uint16_t>(r), static_cast<std::uint8_t>(first),
                                 static_cast<std::uint8_t>(first + length - 1)});
            // A run that reaches x = 31 is the last of its row. Shifting a 32-bit value by 32 is
            // undefined, so that case is handled apart.
            bits = length + first >= 32 ? 0 : bits & (kAllOnes << (first + length));
        }
    }
    s.row_begin[kRows] = static_cast<std::uint16_t>(s.runs.size());
    const auto run_count = static_cast<std::uint32_t>(s.runs.size());

    s.parent.resize(run_count);
    std::iota(s.parent.begin(), s.parent.end(), std::uint16_t{0});
    for (std::uint32_t r = 0; r < kRows; ++r) {
        // Row r - 1 is a neighbour only within the same z slice: row 32 is y = 0 of z = 1, while
        // row 31 is y = 31 of z = 0.
        if ((r & 31) != 0)
            join_rows(s, r, r - 1);
        if (r >= 32)
            join_rows(s, r, r - 32);
    }

    BrickLabels labels;
    s.run_label.resize(run_count);
    std::uint16_t count = 0;
    for (std::uint32_t i = 0; i < run_count; ++i) {
        const std::uint16_t root = find_root(s.parent, static_cast<std::uint16_t>(i));
        if (root == i) {
            // 6-neighbourhood allows at most 16384 components; the counter must still not wrap.
            QUARN_EXPECT(count < 0xffff, "<= 32768 components per brick");
            ++count;
            labels.components.emplace_back();
            s.run_label[i] = count;
        } else {
            // The root has a smaller run number than i, so its label was already set earlier in
            // this loop. Labels start at 1 because 0 means air, hence the - 1 when indexing
            // components.
            s.run_label[i] = s.run_label[root];
        }
        const Run& run = s.runs[i];
        const std::uint32_t y = run.row & 31;
        const std::uint32_t z = run.row >> 5;
        BrickComponent& c = labels.components[s.run_label[i] - 1];
        c.cells += std::uint32_t{run.x_last} - run.x_first + 1;
        c.layers |= 1u << y;
        // Same face order as in face_bits_of.
        c.faces[0] |= run.x_first == 0;
        c.faces[1] |= run.x_last == 31;
        c.faces[2] |= y == 0;
        c.faces[3] |= y == 31;
        c.faces[4] |= z == 0;
        c.faces[5] |= z == 31;
    }
    labels.component_count = count;
    labels.face_bits = face_bits_of(rows);

    if (count == 1) {
        if (labels.components[0].cells == kBrickCells) {
            labels.storage = BrickLabels::AllSolid{};
        } else {
            BrickLabels::OneComponent one;
            one.solid.resize(512);
            // Cell index x + 32y + 1024z maps to bit index % 64 of word index / 64, so each word
            // takes two rows. Cell (5, 3, 0) has index 101: word 1, bit 37, which is bit 5 of row
            // 3 in the upper half.
            for (std::uint32_t w = 0; w < 512; ++w)
                one.solid[w] = std::uint64_t{rows[2 * w]} | std::uint64_t{rows[2 * w + 1]} << 32;
            labels.storage = std::move(one);
        }
    } else {
        BrickLabels::ManyComponents many;
        // Air cells belong to no run and keep this 0.
        many.labels.assign(kBrickCells, 0);
        for (std::uint32_t i = 0; i < run_count; ++i) {
            const Run& run = s.runs[i];
            std::uint16_t* row = many.labels.data() + 32 * std::uint32_t{run.row};
            std::fill(row + run.x_first, row + run.x_last + 1, s.run_label[i]);
        }
        labels.storage = std::move(many);
    }
    return labels;
}

// Returns 0 for air and otherwise a label from 1 to component_count. An index outside the brick
// breaks the precondition.
std::uint16_t BrickLabels::label_at(std::uint32_t index) const {
    QUARN_EXPECT(index < kBrickCells, "cell index within a brick");
    switch (kind()) {
    case Kind::NoSolid:
        return 0;
    case Kind::AllSolid:
        return 1;
    case Kind::OneComponent:
        return static_cast<std::uint16_t>((std::get<OneComponent>(storage).solid[index / 64] >> (index % 64)) & 1);
    case Kind::ManyComponents:
        return std::get<ManyComponents>(storage).labels[index];
    }
    return 0;
}

// Lists the cells in ascending index order; label 0 or one beyond component_count gives an empty
// list. The single-component forms need no label test, since only label 1 passes that check.
std::vector<BrickLocalCell> BrickLabels::component_cells(std::uint16_t label) const {
    std::vector<BrickLocalCell> cells;
    if (label == 0 || label > component_count)
        return cells;
    cells.reserve(components[label - 1].cells);
    switch (kind()) {
    case Kind::NoSolid:
        break;
    case Kind::AllSolid:
        for (std::uint32_t i = 0; i < kBrickCells; ++i)
            cells.push_back(BrickLocalCell::from_index(i));
        break;
    case Kind::OneComponent: {
        const auto& words = std::get<OneComponent>(storage).solid;
        // Clearing the lowest set bit each time visits only the solid cells, in order.
        for (std::uint32_t w = 0; w < words.size(); ++w)
            for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
                cells.push_back(BrickLocalCell::from_index(64 * w + static_cast<std::uint32_t>(std::countr_zero(bits))));
        break;
    }
    case Kind::ManyComponents: {
        const auto& stored = std::get<ManyComponents>(storage).labels;
        for (std::uint32_t i = 0; i < kBrickCells; ++i)
            if (stored[i] == label)
                cells.push_back(BrickLocalCell::from_index(i));
        break;
    }
    }
    return cells;
}

} // namespace quarn_structure
