/*
 * Checks bricks through their public interface: content hashes, storage forms, cell writes,
 * samples, digests and the reuse of existing storage. Expected hashes come from a byte stream
 * built here and hashed separately, so a brick is not compared merely with itself. Uniform,
 * palette and dense forms of the same cells must agree on contents and hash, while the tests also
 * pin which form results. Many cases make a copy, change it and then look at the original again,
 * because copies share storage and cached results until one of them changes.
 */
#include <quarn_voxel/brick.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>
#include <quarn_core/expect.hpp>

namespace quarn_voxel {
namespace {

using Cells = std::vector<MaterialId>;

Cells filled(MaterialId material) { return Cells(kBrickCells, material); }

// The content hash stream, assembled byte by byte.
std::vector<std::uint8_t> hash_stream(const Cells& cells, bool modified_air) {
    // The leading 14 is the length of the tag that follows it, so the tag's text cannot change
    // length without this byte changing too.
    std::vector<std::uint8_t> out = {14, 0, 0, 0};
    for (char c : std::string("quarn.brick.v1"))
        out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(modified_air ? 1 : 0);
    for (std::uint8_t b : {1, 0, 0, 0, 0, 0})
        out.push_back(b);
    // Equal cells are written once after a 0 byte, others in full after a 1 byte. The choice
    // depends on the cell values alone, so a dense brick full of one material gets the uniform
    // stream. At least one cell is required, as cells[0] is read.
    bool equal = true;
    for (MaterialId m : cells)
        equal = equal && m == cells[0];
    out.push_back(equal ? 0 : 1);
    const std::size_t count = equal ? 1 : cells.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Low byte first: material 0x0102 is written as 0x02, then 0x01.
        out.push_back(static_cast<std::uint8_t>(cells[i] & 0xff));
        out.push_back(static_cast<std::uint8_t>(cells[i] >> 8));
    }
    return out;
}

// Hashes the bytes with the external b3sum command, which must be on the path. If it cannot run,
// the result is an empty string and the caller's comparison fails. The process id in the file name
// keeps parallel test processes apart.
std::string b3sum_hex(const std::vector<std::uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quarn_voxel_brick_" + std::to_string(::getpid()) + "_" + std::to_string(bytes.size()));
    {
        // The inner scope closes and flushes the stream before the command opens the file.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "b3sum --no-names " + path.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[128];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    std::filesystem::remove(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Materials 0..9 in a pattern that no palette offset range hides.
Cells varied() {
    Cells cells(kBrickCells);
    // Seven steps through all ten remainders, so ten neighbouring cells within a run of 1024 hold
    // all of 0..9. The i / 1024 term shifts the pattern between runs: cell 0 holds 0, cell 11
    // holds 7 and cell 1024 holds 9.
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        cells[i] = static_cast<MaterialId>((i * 7 + i / 1024) % 10);
    return cells;
}

TEST(BrickHash, MatchesHandAssembledStreamAndB3sum) {
    struct Case {
        const char* name;
        Cells cells;
        bool modified_air;
        // Before the materials come 4 + 14 + 1 + 6 + 1 = 26 bytes. One material of two bytes makes
        // 28, and 32768 of them make 65562.
        std::size_t stream_bytes;
    };
    Cells wide = filled(0);
    // Materials above 255 with unequal bytes expose a swapped or dropped byte, and the write to
    // cell 32767 proves that the last cell is hashed.
    wide[5] = 0x1234;
    wide[32767] = 0xabcd;
    const Case cases[] = {
        {"uniform 7", filled(7), false, 28},
        {"uniform 0x0102 modified", filled(0x0102), true, 28},
        {"varied", varied(), false, 65562},
        {"wide modified", wide, true, 65562},
    };
    for (const Case& c : cases) {
        const auto stream = hash_stream(c.cells, c.modified_air);
        ASSERT_EQ(stream.size(), c.stream_bytes) << c.name;
        const BrickHash expected{quarn_core::blake3(stream)};
        // Both settings must give the same hash, since the palette is a storage choice and not
        // content.
        for (bool allow_palette : {false, true}) {
            const Brick brick = Brick::from_cells(c.cells, Revision{3}, c.modified_air, allow_palette);
            EXPECT_EQ(brick.content_hash(), expected) << c.name;
        }
        // The expected value came from the library's own BLAKE3, so a second implementation checks
        // that function as well as the stream.
        EXPECT_EQ(b3sum_hex(stream), expected.hex()) << c.name;
    }
}

TEST(BrickHash, UniformHashesStayRightWhenRememberedOnesAreReplaced) {
    // Materials 256 apart, with and without the flag, asked in turn and again.
    const MaterialId materials[] = {7, 7 + 256, 7 + 512, 0xff07, 7};
    // All the materials have low byte 7, so a table of remembered hashes indexed by that byte
    // would keep replacing its entry. Returning an entry without comparing the full material and
    // the flag would fail here, and the second round asks again after the replacements.
    for (int round = 0; round < 2; ++round)
        for (MaterialId m : materials)
            for (bool modified_air : {false, true}) {
                const BrickHash expected{quarn_core::blake3(hash_stream(filled(m), modified_air))};
                EXPECT_EQ(Brick::uniform_with_flag(m, Revision{1}, modified_air).content_hash(), expected)
                    << m << " " << modified_air;
            }
}

TEST(BrickHash, IndependentOfStorageForm) {
    const BrickHash uniform = Brick::uniform(7, Revision{1}).content_hash();
    // A dense brick whose cells all became 7.
    Cells cells = filled(7);
    // One differing cell keeps from_cells from choosing the uniform form; it is set back to 7
    // below.
    cells[100] = 8;
    Brick dense = Brick::from_cells(cells, Revision{1}, false, false);
    ASSERT_EQ(dense.storage_kind(), BrickStorageKind::Dense);
    EXPECT_TRUE(dense.set_cell(BrickLocalCell::from_index(100), 7));
    // A write does not look for a smaller form, so the brick stays dense although its cells are
    // now equal. The hash must therefore find that equality itself.
    EXPECT_EQ(dense.storage_kind(), BrickStorageKind::Dense);
    EXPECT_EQ(dense.content_hash(), uniform);

    const Cells v = varied();
    EXPECT_EQ(Brick::from_cells(v, Revision{1}, true, false).content_hash(),
              Brick::from_cells(v, Revision{9}, true, true).content_hash());
}

TEST(BrickHash, FlagChangesItRevisionDoesNot) {
    const Cells v = varied();
    const BrickHash base = Brick::from_cells_paletted(v, Revision{1}, false).content_hash();
    EXPECT_EQ(Brick::from_cells_paletted(v, Revision{2}, false).content_hash(), base);
    EXPECT_NE(Brick::from_cells_paletted(v, Revision{1}, true).content_hash(), base);
    EXPECT_NE(Brick::uniform_with_flag(0, Revision{1}, true).content_hash(), Brick::uniform(0, Revision{1}).content_hash());

    Brick flipped = Brick::from_cells_paletted(v, Revision{1}, false);
    // Reading the hash before the flip gives the brick a chance to remember it, so a stale value
    // would show in the last check.
    EXPECT_EQ(flipped.content_hash(), base);
    flipped.set_modified_air(true);
    EXPECT_NE(flipped.content_hash(), base);
}

TEST(BrickHash, ConcurrentFirstReadersAgree) {
    // Neither the hash nor the solid count is asked for before the threads start, so several of
    // them may be the first to compute it.
    const Brick brick = Brick::from_cells(varied(), Revision{1}, false, false);
    const BrickHash expected{quarn_core::blake3(hash_stream(varied(), false))};
    std::uint32_t expected_solid = 0;
    for (MaterialId m : varied())
        expected_solid += m != 0 ? 1 : 0;
    // Sized up front so that each thread writes only its own element and no element moves, which
    // makes a lock unnecessary.
    std::vector<BrickHash> seen(8);
    std::vector<std::uint32_t> solid(8);
    std::vector<std::thread> threads;
    // The brick is copied in this thread before the new one starts, and t is captured by value
    // because the loop goes on changing it.
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t, copy = brick] {
            seen[t] = copy.content_hash();
            solid[t] = copy.solid_cells();
        });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], expected);
        EXPECT_EQ(solid[t], expected_solid);
    }
}

TEST(BrickStorage, FormChoices) {
    auto with = [](std::initializer_list<std::pair<std::uint32_t, MaterialId>> writes, MaterialId fill) {
        Cells cells = filled(fill);
        for (auto [index, material] : writes)
            cells[index] = material;
        return cells;
    };
    // Holds 257 different materials, 0 to 768 in steps of 3, which is one more than a palette of
    // 256 can hold.
    Cells spread(kBrickCells);
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        spread[i] = static_cast<MaterialId>((i % 257) * 3);
    // Holds exactly 256 materials: 37 is odd, so i * 37 visits all remainders of 256. Times 100
    // they reach 25500, far too wide for an offset range, so the palette must list them.
    Cells first_seen_256(kBrickCells);
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        first_seen_256[i] = static_cast<MaterialId>(((i * 37) % 256) * 100);

    const Brick b012 = Brick::from_cells_paletted(with({{1, 1}, {2, 2}}, 0), Revision{}, false);
    ASSERT_NE(b012.palette(), nullptr);
    // Offset mode covers a range rather than the materials present: the base is the smallest
    // material and the length is largest - smallest + 1, here 2 - 0 + 1 = 3.
    EXPECT_EQ(b012.palette()->offset_mode, 1);
    EXPECT_EQ(b012.palette()->base, 0);
    EXPECT_EQ(b012.palette()->length, 3u);

    const Brick b1000 = Brick::from_cells_paletted(with({{9, 1255}}, 1000), Revision{}, false);
    ASSERT_NE(b1000.palette(), nullptr);
    // The widest range that fits: 1255 - 1000 = 255 gives 256 entries, although only two materials
    // occur. Neither is 0, so all cells count as solid.
    EXPECT_EQ(b1000.palette()->offset_mode, 1);
    EXPECT_EQ(b1000.palette()->base, 1000);
    EXPECT_EQ(b1000.palette()->length, 256u);
    EXPECT_EQ(b1000.palette()->entries[255], 1255);
    EXPECT_EQ(b1000.material_at_index(9), 1255);
    EXPECT_EQ(b1000.solid_cells(), kBrickCells);

    // 1000 appears first in linear order, so it takes index 0.
    const Brick b0_1000 = Brick::from_cells_paletted(with({{0, 1000}, {7, 1000}}, 0), Revision{}, false);
    ASSERT_NE(b0_1000.palette(), nullptr);
    // 0 to 1000 is wider than 255, so the two materials are listed in order of first appearance
    // and base stays 0.
    EXPECT_EQ(b0_1000.palette()->offset_mode, 0);
    EXPECT_EQ(b0_1000.palette()->base, 0);
    EXPECT_EQ(b0_1000.palette()->length, 2u);
    EXPECT_EQ(b0_1000.palette()->entries[0], 1000);
    EXPECT_EQ(b0_1000.palette()->entries[1], 0);
    EXPECT_EQ(b0_1000.solid_cells(), 2u);

    const Brick b256 = Brick::from_cells_paletted(first_seen_256, Revision{}, false);
    ASSERT_NE(b256.palette(), nullptr);
    EXPECT_EQ(b256.palette()->length, 256u);
    EXPECT_EQ(b256.to_dense(), first_seen_256);

    // The 257th material rules out a palette, so the cells stay dense even though palettes are
    // allowed.
    EXPECT_EQ(Brick::from_cells_paletted(spread, Revision{}, false).storage_kind(), BrickStorageKind::Dense);

    // The span decides the form wherever its ends lie, up to the top of the material range.
    struct SpanCase {
        const char* name;
        Cells cells;
        int offset_mode;
        MaterialId base;
        std::uint64_t length;
    };
    // Expected lengths follow from the spans. 0xff00 to 0xffff and 3 to 258 both span 255, giving
    // 256 entries. 1000 to 1256 spans 256, so only its two materials are listed; 2, 100 and 258
    // likewise give three. Placing the extremes late or in the last cell catches a scan that stops
    // early.
    const SpanCase spans[] = {
        {"top of the range", with({{32767, 0xffff}}, 0xff00), 1, 0xff00, 256},
        {"one past 255 in the last cell", with({{32767, 1256}}, 1000), 0, 0, 2},
        {"one past 255 late, both ends", with({{20000, 2}, {30000, 258}}, 100), 0, 0, 3},
        {"255 across the brick", with({{0, 3}, {32767, 258}}, 100), 1, 3, 256},
    };
    for (const SpanCase& c : spans) {
        const Brick b = Brick::from_cells_paletted(c.cells, Revision{}, false);
        ASSERT_NE(b.palette(), nullptr) << c.name;
        EXPECT_EQ(b.palette()->offset_mode, c.offset_mode) << c.name;
        EXPECT_EQ(b.palette()->base, c.base) << c.name;
        EXPECT_EQ(b.palette()->length, c.length) << c.name;
        EXPECT_EQ(b.to_dense(), c.cells) << c.name;
    }
    EXPECT_EQ(Brick::from_cells(with({{1, 1}}, 0), Revision{}, false, false).storage_kind(), BrickStorageKind::Dense);
    // Equal cells become uniform even when a palette was asked for.
    const Brick seven = Brick::from_cells_paletted(filled(7), Revision{}, false);
    EXPECT_EQ(seven.uniform_material(), std::optional<MaterialId>(7));

    // Every form reads back the cells it was built from.
    for (const Cells& cells : {with({{1, 1}, {2, 2}}, 0), spread, varied()})
        for (bool allow : {false, true})
            EXPECT_EQ(Brick::from_cells(cells, Revision{}, false, allow).to_dense(), cells);
}

// One cell too few must throw rather than be padded or read past the end. If nothing is thrown,
// FAIL ends the test.
TEST(BrickStorage, WrongCellCountIsABrokenInvariant) {
    const Cells short_cells(kBrickCells - 1, 0);
    try {
        (void)Brick::from_cells_paletted(short_cells, Revision{}, false);
        FAIL() << "no invariant failure";
    } catch (const quarn_core::InvariantError& error) {
        EXPECT_STREQ(error.what(), "a restored brick layer is exactly 32768 cells");
    }
}

TEST(BrickSetCell, CopyOnWriteAndCache) {
    const Brick original = Brick::from_cells_paletted(varied(), Revision{4}, false);
    const BrickHash hash = original.content_hash();
    const BrickLocalCell cell = BrickLocalCell::from_index(11);
    const MaterialId before = original.material(cell);

    Brick copy = original;
    // Cell 11 already holds this material, so the write reports no change and must not convert the
    // palette or detach the shared cache.
    EXPECT_FALSE(copy.set_cell(cell, before));
    EXPECT_EQ(copy.storage_kind(), BrickStorageKind::Palette);
    EXPECT_TRUE(copy.shares_cache_with(original));

    // 500 is not among the palette's materials 0..9, and the changed brick becomes dense. It also
    // needs a cache of its own, or the original would see the new hash.
    EXPECT_TRUE(copy.set_cell(cell, 500));
    EXPECT_EQ(copy.storage_kind(), BrickStorageKind::Dense);
    EXPECT_FALSE(copy.shares_cache_with(original));
    EXPECT_EQ(copy.material(cell), 500);
    EXPECT_EQ(original.material(cell), before);
    EXPECT_EQ(original.content_hash(), hash);
    EXPECT_NE(copy.content_hash(), hash);

    // A dense array shared by two bricks is copied before the write.
    Brick second = copy;
    EXPECT_EQ(second.storage_use_count(), 2);
    EXPECT_TRUE(second.set_cell(cell, 501));
    EXPECT_EQ(copy.material(cell), 500);
    // The write gave second its own array, so the earlier count of 2 drops to 1 and copy still
    // reads 500.
    EXPECT_EQ(second.storage_use_count(), 1);
    Cells expected = varied();
    expected[11] = 501;
    EXPECT_EQ(second.content_hash(), BrickHash{quarn_core::blake3(hash_stream(expected, false))});
    // Writing a cell does not advance the revision, even though the content hash changes.
    EXPECT_EQ(second.revision(), Revision{4});

    Brick uniform = Brick::uniform(3, Revision{});
    // Replacing one solid cell with air in a uniform brick forces the dense form and leaves 32767
    // solid cells.
    EXPECT_TRUE(uniform.set_cell({0, 0, 31}, 0));
    EXPECT_EQ(uniform.storage_kind(), BrickStorageKind::Dense);
    EXPECT_EQ(uniform.solid_cells(), kBrickCells - 1);
    // Only repack looks for a smaller form: two materials fit a palette, and once the cell is 3
    // again the next repack returns to uniform.
    uniform.repack();
    EXPECT_EQ(uniform.storage_kind(), BrickStorageKind::Palette);
    EXPECT_TRUE(uniform.set_cell({0, 0, 31}, 3));
    uniform.repack();
    EXPECT_EQ(uniform.uniform_material(), std::optional<MaterialId>(3));
}

// A batch of writes leaves each brick form as the same writes one by one do, and counts the same.
TEST(BrickSetCell, BatchesWriteAsSingleWrites) {
    using W = Brick::IndexWrite;
    // Writes apply in order and count only when they alter the cell at that moment. On a uniform
    // brick of 3, the third batch counts 0, 1, 0, 1: cell 7 turns to 9 and back, so the total is 2
    // although the cells end as they began.
    const std::vector<W> writes[] = {
        {},
        {{5, 3}, {6, 3}},                 // no change to a uniform brick of 3
        {{5, 3}, {7, 9}, {7, 9}, {7, 3}}, // the first change after an unchanged write; written twice
        {{0, 0}, {kBrickCells - 1, 200}, {11, 500}},
        // Solid to air and back, air to air, solid to another solid.
        {{20, 0}, {21, 0}, {20, 0}, {22, 7}, {21, 4}, {23, 0}, {24, 0}},
    };
    const Brick forms[] = {Brick::uniform(3, Revision{2}), Brick::uniform(0, Revision{2}),
                           Brick::from_cells_paletted(varied(), Revision{4}, false),
                           Brick::from_cells(varied(), Revision{4}, false, false)};
    // Each form also with its solid count taken before the writes, which the writes carry on.
    for (const bool counted : {false, true})
        for (Brick form : forms) {
            if (counted)
                (void)form.solid_cells();
            // The batches do not build on each other; both copies start from the same form each
            // time.
            for (const auto& batch : writes) {
                const std::vector<MaterialId> before = form.to_dense();
                Brick one = form;
                std::uint32_t changed = 0;
                for (const W& w : batch)
                    changed += one.set_cell_at_index(w.index, w.material) ? 1 : 0;
                Brick many = form;
                EXPECT_EQ(many.set_cells(batch), changed);
                EXPECT_EQ(many.storage_kind(), one.storage_kind());
                EXPECT_EQ(many.to_dense(), one.to_dense());
                EXPECT_EQ(many.content_hash(), one.content_hash());
                const std::vector<MaterialId> cells = many.to_dense();
                // Counted straight from the cells, so an error in a count carried through the
                // writes cannot hide in both sides of the comparison.
                const auto solid = static_cast<std::uint32_t>(
                    std::count_if(cells.begin(), cells.end(), [](MaterialId m) { return m != 0; }));
                EXPECT_EQ(many.solid_cells(), solid);
                EXPECT_EQ(one.solid_cells(), solid);
                // The flag alters the hash but not the cells, so the solid count must survive the
                // flip.
                many.set_modified_air(!many.modified_air());
                EXPECT_EQ(many.solid_cells(), solid);
                // The brick copied from keeps its cells, and a count it had, whatever its copies write.
                EXPECT_EQ(form.to_dense(), before);
                if (counted) {
                    EXPECT_EQ(form.solid_cells(), static_cast<std::uint32_t>(std::count_if(
                                                      before.begin(), before.end(), [](MaterialId m) { return m != 0; })));
                }
            }
        }
}

TEST(BrickSample, EmptyCarriesFlag) {
    Cells cells = filled(0);
    cells[1] = 9;
    // Only air reports the flag: cell 0 gives it back, while solid cell 1 reports just its
    // material. Local cell {1, 0, 0} is linear index 1.
    const Brick flagged = Brick::from_cells_paletted(cells, Revision{}, true);
    EXPECT_EQ(flagged.sample({0, 0, 0}), CellSample::empty(true));
    EXPECT_EQ(flagged.sample({1, 0, 0}), CellSample::solid(9));
    EXPECT_EQ(Brick::uniform(0, Revision{}).sample({5, 5, 5}), CellSample::empty(false));
    EXPECT_EQ(to_string(CellSample::unavailable(true)), "Unavailable { failed: true }");
    EXPECT_EQ(to_string(CellSample::empty(false)), "Empty { modified_air: false }");
    EXPECT_EQ(fmt::format("{}", CellSample::solid(3)), "Solid { material: 3 }");
}

TEST(BrickDigest, SolidCountsAndModifiedAirOnly) {
    EXPECT_EQ(Brick::uniform(0, Revision{}).solid_cells(), 0u);
    EXPECT_EQ(Brick::uniform(5, Revision{}).solid_cells(), kBrickCells);
    // Both conditions are needed: the flag must be set and no cell may be solid.
    EXPECT_TRUE(Brick::uniform_with_flag(0, Revision{}, true).is_modified_air_only());
    EXPECT_FALSE(Brick::uniform_with_flag(4, Revision{}, true).is_modified_air_only());
    EXPECT_FALSE(Brick::uniform(0, Revision{}).is_modified_air_only());

    Cells cells = filled(0);
    cells[3] = 2;
    const Brick brick = Brick::from_cells_paletted(cells, Revision{6}, true);
    const BrickDigest digest = brick.digest();
    EXPECT_EQ(digest.revision, Revision{6});
    EXPECT_EQ(digest.content_hash, brick.content_hash());
    EXPECT_EQ(digest.solid_cells, 1u);
    // The brick was built with the flag set, but one solid cell makes the digest report false; its
    // field means modified and all air, not the raw flag.
    EXPECT_FALSE(digest.modified_air);
}

TEST(BrickDigest, DiagnosticForms) {
    BrickHash hash;
    for (std::uint8_t i = 0; i < 32; ++i)
        hash.bytes[i] = i;
    // Written out by hand so the text is not produced by the formatter under test: to_string
    // prints decimal bytes, while hex uses two lowercase digits per byte.
    const std::string bytes =
        "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, "
        "28, 29, 30, 31]";
    EXPECT_EQ(to_string(hash), "BrickHash(" + bytes + ")");
    EXPECT_EQ(hash.hex(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(fmt::format("{}", BrickDigest{Revision{5}, hash, 12, true}),
              "BrickDigest { revision: Revision(5), content_hash: BrickHash(" + bytes +
                  "), solid_cells: 12, modified_air: true }");
}

TEST(BrickReuse, SharesStorageOnlyWhenCellsMatch) {
    const Cells v = varied();
    const Brick existing = Brick::from_cells_paletted(v, Revision{2}, false);
    const BrickHash hash = existing.content_hash();

    // Equal cells and an equal flag allow both storage and cache to be shared; the revision still
    // comes from the argument.
    const Brick same = Brick::from_cells_reusing(v, Revision{3}, false, existing);
    EXPECT_TRUE(same.shares_storage_with(existing));
    EXPECT_TRUE(same.shares_cache_with(existing));
    EXPECT_EQ(same.revision(), Revision{3});

    const Brick flagged = Brick::from_cells_reusing(v, Revision{3}, true, existing);
    EXPECT_TRUE(flagged.shares_storage_with(existing));
    // The flag is part of the hash, so the cells may be shared but the cache may not, or one brick
    // would report the other's hash.
    EXPECT_FALSE(flagged.shares_cache_with(existing));
    EXPECT_TRUE(flagged.modified_air());
    EXPECT_NE(flagged.content_hash(), hash);
    EXPECT_EQ(existing.content_hash(), hash);

    Cells other = v;
    // Cell 0 of the varied pattern is 0, so writing 9 is a real difference, and one such cell must
    // prevent reuse.
    other[0] = 9;
    const Brick rebuilt = Brick::from_cells_reusing(other, Revision{3}, false, existing);
    EXPECT_FALSE(rebuilt.shares_storage_with(existing));
    EXPECT_EQ(rebuilt.to_dense(), other);

    const Brick dense = Brick::from_cells(v, Revision{1}, false, false);
    // Reuse keeps the existing form: the array stays dense although these ten materials would fit
    // a palette.
    EXPECT_TRUE(Brick::from_cells_reusing(v, Revision{1}, false, dense).shares_storage_with(dense));
    const Brick from_uniform = Brick::from_cells_reusing(filled(4), Revision{1}, true, Brick::uniform(4, Revision{}));
    EXPECT_EQ(from_uniform.uniform_material(), std::optional<MaterialId>(4));
    EXPECT_TRUE(from_uniform.modified_air());
}

} // namespace

TEST(BrickAdopt, BuildsWhatFromCellsBuildsAndKeepsADenseArray) {
    Cells wide(kBrickCells);
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        wide[i] = static_cast<MaterialId>(i * 7);  // more than 256 materials over a wide range
    const Cells cases[] = {filled(4), varied(), wide};
    for (const Cells& cells : cases) {
        auto array = std::make_shared<DenseCells>();
        std::copy(cells.begin(), cells.end(), array->begin());
        // The shared pointer is moved away below, so the raw address is kept to recognise the
        // array later.
        const DenseCells* given = array.get();
        const Brick adopted = Brick::from_cells_adopting(std::move(array), Revision{5}, true);
        const Brick built = Brick::from_cells_paletted(cells, Revision{5}, true);
        EXPECT_EQ(adopted.storage_kind(), built.storage_kind());
        EXPECT_EQ(adopted.to_dense(), cells);
        EXPECT_EQ(adopted.digest(), built.digest());
        // Reached by the wide case only: the others become uniform and palette. Multiplying by the
        // odd number 7 stays distinct in 16 bits, so wide has 32768 different materials.
        if (adopted.storage_kind() == BrickStorageKind::Dense) {
            // The same address shows the array was taken over without copying, and a use count of
            // 1 shows the brick is its sole owner.
            EXPECT_EQ(adopted.dense_cells(), given);
            EXPECT_EQ(adopted.storage_use_count(), 1);
        }
    }
}

} // namespace quarn_voxel
