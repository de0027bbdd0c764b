/*
 * Checks the bookkeeping for bricks that have been evicted from a volume but still count as part
 * of it. A digest is taken while a brick is resident, kept in a RetainedDigests after the brick is
 * removed, and compared again when the brick comes back. Resident and retained bricks together
 * form the logical content, which is summed, listed in a fixed order and written to a text file.
 * The rule behind most of the tests is that a coordinate may be resident or retained but not both.
 * Error texts and file contents are compared exactly, so a change in wording or layout fails here.
 */
#include <quarn_voxel/residency.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_core/blake3.hpp>

#include "brick_hashes.hpp"

namespace quarn_voxel {
namespace {

using testing::uniform_hash;

// Gives a recognisable hash that belongs to no particular geometry, which is enough wherever the
// digest is only stored and compared.
BrickHash hash_of(std::uint8_t fill) {
    BrickHash hash;
    hash.bytes.fill(fill);
    return hash;
}

// Reads in binary mode so that the bytes are compared unchanged. A file that can't be opened also
// yields an empty string, so a test that expects an empty file has to check separately that it
// exists.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream out;
    out << file.rdbuf();
    return out.str();
}

// The name holds the process id, so test processes running side by side don't share a directory.
// Tests within one process reuse the same path, and removing it in the destructor gives the next
// one an empty start.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quarn_voxel_residency_" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(ResidencyError, Messages) {
    // Each hash is 32 bytes, printed as 64 hex digits, so a fill of 0x11 reads as 64 ones.
    const std::string h1(64, '1');
    const std::string h2(64, '2');
    BrickHash ones = hash_of(0x11);
    BrickHash twos = hash_of(0x22);
    struct Case {
        ResidencyError error;
        std::string message;
    };
    const Case cases[] = {
        {ResidencyError::access_error(VolumeError::out_of_bounds({1, 2, 3})),
         "brick access: brick BrickCoord { x: 1, y: 2, z: 3 } is outside the volume bounds"},
        {ResidencyError::not_resident({0, -1, 0}),
         "brick BrickCoord { x: 0, y: -1, z: 0 } is not resident; a digest must come from real geometry"},
        {ResidencyError::resident_evicted_conflict({4, 0, 0}),
         "logical conflict: brick BrickCoord { x: 4, y: 0, z: 0 } is both resident and evicted"},
        {ResidencyError::unsupported("volume is fine-grained"), "eviction unsupported: volume is fine-grained"},
        {ResidencyError::conflict({1, 0, 0}, Revision{3}, ones, Revision{4}, twos),
         "brick BrickCoord { x: 1, y: 0, z: 0 } digest conflict: retained rev Revision(3) / " + h1 +
             ", offered rev Revision(4) / " + h2},
        {ResidencyError::reload_mismatch({1, 0, 0}, Revision{3}, ones, Revision{3}, twos),
         "brick BrickCoord { x: 1, y: 0, z: 0 } reload mismatch: retained rev Revision(3) / " + h1 +
             ", reloaded rev Revision(3) / " + h2},
        {ResidencyError::collider_build("no shape"), "resident collider rebuild failed: no shape"},
        {ResidencyError::no_retained({5, 0, -1}), "no retained digest for brick BrickCoord { x: 5, y: 0, z: -1 }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        // Formatting an error through fmt must give the same text as message().
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
    }
}

// The debug form names the error kind and its fields and prints hashes as decimal byte lists,
// unlike the hex in message(). Text inside it is quoted, with quotes, backslashes and newlines
// escaped, so a newline comes out as a backslash and an n.
TEST(ResidencyError, DebugForms) {
    // Hash bytes 0, 1, ..., 31 make the byte order of the hash form visible.
    BrickHash counting;
    for (std::uint8_t n = 0; n < 32; ++n)
        counting.bytes[n] = n;
    const std::string counting_form =
        "BrickHash([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, "
        "26, 27, 28, 29, 30, 31])";
    // Matches a default-constructed BrickHash, whose 32 bytes must all be zero.
    std::string zero_form = "BrickHash([0";
    for (int n = 1; n < 32; ++n)
        zero_form += ", 0";
    zero_form += "])";
    struct Case {
        ResidencyError error;
        std::string debug;
    };
    const Case cases[] = {
        {ResidencyError::access_error(VolumeError::out_of_bounds({1, 2, 3})),
         "Access(OutOfBounds { coord: BrickCoord { x: 1, y: 2, z: 3 } })"},
        {ResidencyError::not_resident({0, -1, 0}), "NotResident(BrickCoord { x: 0, y: -1, z: 0 })"},
        {ResidencyError::resident_evicted_conflict({4, 0, 0}),
         "ResidentEvictedConflict(BrickCoord { x: 4, y: 0, z: 0 })"},
        {ResidencyError::unsupported("say \"no\"\\\n"), "Unsupported(\"say \\\"no\\\"\\\\\\n\")"},
        {ResidencyError::conflict({1, 0, -7}, Revision{3}, counting, Revision{4}, BrickHash{}),
         "Conflict { coord: BrickCoord { x: 1, y: 0, z: -7 }, retained: Revision(3), retained_hash: " +
             counting_form + ", offered: Revision(4), offered_hash: " + zero_form + " }"},
        {ResidencyError::reload_mismatch({1, 0, 0}, Revision{3}, BrickHash{}, Revision{9}, counting),
         "ReloadMismatch { coord: BrickCoord { x: 1, y: 0, z: 0 }, retained: Revision(3), retained_hash: " +
             zero_form + ", reloaded: Revision(9), reloaded_hash: " + counting_form + " }"},
        {ResidencyError::collider_build("no shape"), "ColliderBuild(\"no shape\")"},
        {ResidencyError::no_retained({5, 0, -1}), "NoRetained(BrickCoord { x: 5, y: 0, z: -1 })"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.debug(), c.debug);
}

// A coordinate keeps its first digest. Inserting the same digest again succeeds without effect,
// and a different one is refused and leaves the stored value as it was.
TEST(RetainedDigests, InsertTakeAndConflicts) {
    RetainedDigests retained;
    const BrickDigest first{Revision{3}, hash_of(1), 10, false};
    ASSERT_TRUE(retained.insert({1, 0, 0}, first));
    // Digests are grouped into chunks, and each chunk carries a stamp. The stamp must stay the
    // same after the repeated insert below, since nothing has changed.
    const std::uint64_t stamp = retained.chunks().at({0, 0, 0})->change_stamp;
    ASSERT_TRUE(retained.insert({1, 0, 0}, first));
    EXPECT_EQ(retained.total(), 1u);
    EXPECT_EQ(retained.chunks().at({0, 0, 0})->change_stamp, stamp);

    const BrickDigest other{Revision{4}, hash_of(2), 10, false};
    const auto refused = retained.insert({1, 0, 0}, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ResidencyError::conflict({1, 0, 0}, Revision{3}, hash_of(1), Revision{4}, hash_of(2)));
    // Only the modified-air flag differs: still a conflict.
    BrickDigest flag_only = first;
    // Revision, hash and solid count still match here, so the comparison has to cover the flag as
    // well.
    flag_only.modified_air = true;
    EXPECT_FALSE(retained.insert({1, 0, 0}, flag_only));
    EXPECT_EQ(retained.get({1, 0, 0}), first);
    EXPECT_EQ(retained.total(), 1u);

    // The copy must be independent. It keeps one entry after the original gains (-1, 0, 0), and
    // still has (1, 0, 0) after the original gives it up.
    const RetainedDigests copy = retained;
    ASSERT_TRUE(retained.insert({-1, 0, 0}, other));
    EXPECT_EQ(retained.total(), 2u);
    EXPECT_EQ(copy.total(), 1u);
    EXPECT_FALSE(copy.contains({-1, 0, 0}));
    // Brick x = -1 falls into chunk -1, not chunk 0, so the division into chunks rounds down for
    // negative coordinates. Asking for a chunk that holds nothing gives an empty result rather
    // than an error.
    EXPECT_EQ(retained.chunk_digests({-1, 0, 0}).size(), 1u);
    EXPECT_TRUE(retained.chunk_digests({3, 3, 3}).empty());

    EXPECT_EQ(retained.take({1, 0, 0}).value(), first);
    // Taking the last digest of a chunk removes the chunk's entry too, so no empty chunk stays in
    // the map.
    EXPECT_EQ(retained.chunks().count({0, 0, 0}), 0u);
    EXPECT_EQ(copy.get({1, 0, 0}), first);
    EXPECT_EQ(retained.take({5, 0, -1}).error().message(),
              "no retained digest for brick BrickCoord { x: 5, y: 0, z: -1 }");
    EXPECT_EQ(retained.total(), 1u);
}

// Entries are sorted by z, then y, then x, whatever the insertion order. That is why (5, 0, 0)
// comes before (0, 1, 0), and (0, 0, 1) comes last.
TEST(RetainedDigests, SortedEntriesAreCanonical) {
    RetainedDigests retained;
    for (BrickCoord c : {BrickCoord{0, 1, 0}, BrickCoord{0, 0, 1}, BrickCoord{5, 0, 0}, BrickCoord{-9, 0, 0}})
        ASSERT_TRUE(retained.insert(c, BrickDigest{Revision{1}, hash_of(0), 0, false}));
    std::vector<BrickCoord> coords;
    for (const auto& [coord, digest] : retained.sorted_entries())
        coords.push_back(coord);
    EXPECT_EQ(coords, (std::vector<BrickCoord>{{-9, 0, 0}, {5, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
}

// A brick may come back only if it matches what was recorded at eviction. forget_volume then drops
// the retained digests of bricks that are resident again.
TEST(RetainedDigests, CheckReloadAndForgetVolume) {
    Volume volume(VolumeId{1});
    const Brick evicted = Brick::uniform(4, Revision{7});
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, evicted));
    RetainedDigests retained;
    // The digest has to be taken before remove_brick, because brick_digest fails for a brick that
    // isn't resident.
    ASSERT_TRUE(retained.insert({2, 0, 0}, volume.brick_digest({2, 0, 0}).value()));
    volume.remove_brick({2, 0, 0});

    EXPECT_TRUE(retained.check_reload({2, 0, 0}, evicted));
    // Same material and revision, but the flag enters the content hash, so the two hashes differ
    // and the reload is refused.
    const auto mismatch = retained.check_reload({2, 0, 0}, Brick::uniform_with_flag(4, Revision{7}, true));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), ResidencyError::reload_mismatch({2, 0, 0}, Revision{7}, uniform_hash(4, false),
                                                                Revision{7}, uniform_hash(4, true)));
    // Here the content is identical and only the revision has moved from 7 to 8, which is still a
    // mismatch.
    EXPECT_TRUE(retained.check_reload({2, 0, 0}, Brick::uniform(4, Revision{8})).error().is<ResidencyError::ReloadMismatch>());
    EXPECT_EQ(retained.check_reload({3, 0, 0}, evicted).error(), ResidencyError::no_retained({3, 0, 0}));

    const std::uint64_t stamp = retained.chunks().at({0, 0, 0})->change_stamp;
    // Brick (9, 0, 0) is resident but was never retained, so nothing is forgotten and the stamp of
    // the chunk stays as it was.
    ASSERT_TRUE(volume.insert_brick({9, 0, 0}, evicted));
    EXPECT_EQ(retained.forget_volume(volume), 0u);
    EXPECT_EQ(retained.chunks().at({0, 0, 0})->change_stamp, stamp);
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, evicted));
    // Now the retained brick itself is resident again. Its digest is dropped, the count returned
    // is 1, and the set becomes empty.
    EXPECT_EQ(retained.forget_volume(volume), 1u);
    EXPECT_TRUE(retained.empty());
}

// A digest holds the revision, the content hash, the number of solid cells and the modified-air
// flag. A failed brick and an absent one both count as not resident, while a coordinate outside
// the bounds is reported as an access error.
TEST(VolumeResidency, BrickDigestAndCheckNotEvicted) {
    Volume volume(VolumeId{1}, VolumeBounds{{-8, -8, -8}, {8, 8, 8}});
    std::vector<MaterialId> cells(kBrickCells, 0);
    // Two solid cells among air give the digest a solid count of 2. Its modified-air flag is false
    // although true is passed below, in contrast to the brick at (6, 0, 0), which is air
    // throughout.
    cells[0] = 1;
    cells[1] = 1;
    ASSERT_TRUE(volume.insert_brick({0, 0, 1}, Brick::from_cells_paletted(cells, Revision{2}, true)));
    ASSERT_TRUE(volume.insert_brick({5, 0, 0}, Brick::uniform(3, Revision{3})));
    ASSERT_TRUE(volume.insert_brick({6, 0, 0}, Brick::uniform_with_flag(0, Revision{4}, true)));
    ASSERT_TRUE(volume.insert_failed({7, 0, 0}));

    const BrickDigest digest = volume.brick_digest({0, 0, 1}).value();
    EXPECT_EQ(digest, (BrickDigest{Revision{2}, volume.brick({0, 0, 1}).value()->content_hash(), 2, false}));
    EXPECT_TRUE(volume.brick_digest({6, 0, 0}).value().modified_air);
    EXPECT_EQ(volume.brick_digest({7, 0, 0}).error(), ResidencyError::not_resident({7, 0, 0}));
    EXPECT_EQ(volume.brick_digest({1, 1, 1}).error(), ResidencyError::not_resident({1, 1, 1}));
    EXPECT_EQ(volume.brick_digest({9, 0, 0}).error().message(),
              "brick access: brick BrickCoord { x: 9, y: 0, z: 0 } is outside the volume bounds");

    RetainedDigests retained;
    ASSERT_TRUE(retained.insert({-3, 0, 0}, BrickDigest{Revision{1}, hash_of(9), 100, false}));
    // Without a conflict the result is the number of solid cells, resident and retained together:
    // 2 from the mixed brick, 32768 from the full one (32 cubed), none from the air or failed
    // brick, and 100 from the retained digest.
    EXPECT_EQ(volume.check_not_evicted(retained).value(), 2u + 32768u + 100u);

    ASSERT_TRUE(retained.insert({0, 0, 1}, digest));
    ASSERT_TRUE(retained.insert({5, 0, 0}, volume.brick_digest({5, 0, 0}).value()));
    // Both (0, 0, 1) and (5, 0, 0) are now in conflict. The one reported is first in z, y, x
    // order, not the one inserted first, so the error is predictable.
    EXPECT_EQ(volume.check_not_evicted(retained).error(), ResidencyError::resident_evicted_conflict({5, 0, 0}));
}

// Resident and retained bricks are merged into one list in z, y, x order, so a retained brick can
// stand anywhere among resident ones. The failed brick at (3, 0, 0) is left out.
TEST(LogicalBricks, OrderAndConflict) {
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.insert_brick({1, 0, 0}, Brick::uniform(1, Revision{1})));
    ASSERT_TRUE(volume.insert_brick({0, 1, 0}, Brick::uniform(2, Revision{2})));
    ASSERT_TRUE(volume.insert_failed({3, 0, 0}));
    RetainedDigests retained;
    ASSERT_TRUE(retained.insert({0, 0, 1}, BrickDigest{Revision{9}, hash_of(7), 0, false}));

    const auto list = logical_bricks(volume, retained);
    ASSERT_TRUE(list);
    const std::vector<LogicalBrick> expected = {
        {uniform_hash(1, false), {1, 0, 0}, Revision{1}},
        {uniform_hash(2, false), {0, 1, 0}, Revision{2}},
        {hash_of(7), {0, 0, 1}, Revision{9}},
    };
    EXPECT_EQ(*list, expected);

    // The revision equals the resident one, but being present on both sides is already a conflict.
    ASSERT_TRUE(retained.insert({0, 1, 0}, BrickDigest{Revision{2}, hash_of(7), 0, false}));
    EXPECT_EQ(logical_bricks(volume, retained).error(), ResidencyError::resident_evicted_conflict({0, 1, 0}));
}

// Each line holds x, y, z, the revision and the hash in hex, separated by spaces and ended by a
// newline, in z, y, x order. With no bricks the file is still created, empty.
TEST(LogicalBrickListing, ExactBytes) {
    TempDir dir;
    Volume volume(VolumeId{1});
    RetainedDigests retained;
    const auto empty_path = dir.path / "empty.txt";
    ASSERT_TRUE(write_logical_brick_listing(empty_path, volume, retained));
    EXPECT_TRUE(std::filesystem::exists(empty_path));
    EXPECT_EQ(read_file(empty_path), "");

    ASSERT_TRUE(volume.insert_brick({-2, 0, 3}, Brick::uniform(5, Revision{4})));
    ASSERT_TRUE(volume.insert_brick({7, -1, 0}, Brick::uniform_with_flag(0, Revision{17}, true)));
    BrickHash counting;
    // Steps of 8 give the bytes 00, 08, 10 up to f8, so a swapped byte order or a dropped leading
    // zero would show in the hex text.
    for (std::uint8_t i = 0; i < 32; ++i)
        counting.bytes[i] = static_cast<std::uint8_t>(i * 8);
    ASSERT_TRUE(retained.insert({0, 0, -5}, BrickDigest{Revision{1}, counting, 3, false}));
    const auto path = dir.path / "listing.txt";
    {
        // A longer file already at the path checks that writing replaces the old content instead
        // of leaving its tail. The block closes the stream, so the old bytes are on disk before
        // the listing is written.
        std::ofstream stale(path);
        stale << std::string(5000, 'x');
    }
    ASSERT_TRUE(write_logical_brick_listing(path, volume, retained));
    const std::string expected = "0 0 -5 1 0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8\n"
                                 "7 -1 0 17 " + uniform_hash(0, true).hex() + "\n" +
                                 "-2 0 3 4 " + uniform_hash(5, false).hex() + "\n";
    EXPECT_EQ(read_file(path), expected);

    // Brick (7, -1, 0) is resident too, so the listing is refused. The conflict has to be found
    // before the file is opened: no file may appear, and os_error stays 0 because no system call
    // failed.
    ASSERT_TRUE(retained.insert({7, -1, 0}, BrickDigest{Revision{17}, counting, 0, true}));
    const auto conflict_path = dir.path / "conflict.txt";
    const auto refused = write_logical_brick_listing(conflict_path, volume, retained);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "logical brick listing: logical conflict: brick BrickCoord { x: 7, y: -1, z: 0 } is both resident and "
              "evicted");
    EXPECT_EQ(refused.error().os_error, 0);
    EXPECT_FALSE(std::filesystem::exists(conflict_path));

    // Parent directories aren't created. The failure carries the system's error number and text,
    // unlike the conflict above.
    const auto missing = write_logical_brick_listing(dir.path / "no" / "such" / "dir.txt", Volume(VolumeId{1}), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(LogicalBrickListing, WrittenWhenTheVariableIsSet) {
    TempDir dir;
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1})));
    ::unsetenv(kDumpLogicalBricksVariable);
    // Without the variable there is no path.
    EXPECT_FALSE(logical_brick_listing_path_from_env());
    const std::string prefix = (dir.path / "bricks").string();
    ::setenv(kDumpLogicalBricksVariable, prefix.c_str(), 1);
    // The variable holds a prefix, not a full path. The process id is added to it, so several
    // processes started with the same setting write separate files.
    const std::filesystem::path expected = prefix + "." + std::to_string(::getpid()) + ".txt";
    EXPECT_EQ(logical_brick_listing_path_from_env(), expected);
    // The variable must still be set at this call, since the path is read from the environment. It
    // is cleared right after so that it doesn't reach later tests.
    dump_logical_brick_listing_if_requested(volume, RetainedDigests{});
    ::unsetenv(kDumpLogicalBricksVariable);
    EXPECT_EQ(read_file(expected), "0 0 0 1 " + uniform_hash(1, false).hex() + "\n");
}

// The cursor walks the resident bricks of one chunk and passes over the failed brick at (1, 0, 0).
// Brick (8, 0, 0) belongs to another chunk and must not appear.
TEST(ChunkEntries, ResidentStepsSkipFailedAndRetainedAppend) {
    Volume volume(VolumeId{1});
    ASSERT_TRUE(volume.insert_brick({0, 0, 0}, Brick::uniform(1, Revision{1})));
    ASSERT_TRUE(volume.insert_failed({1, 0, 0}));
    ASSERT_TRUE(volume.insert_brick({2, 0, 0}, Brick::uniform(2, Revision{5})));
    ASSERT_TRUE(volume.insert_brick({8, 0, 0}, Brick::uniform(3, Revision{6})));

    ResidentChunkEntries cursor(volume, {0, 0, 0});
    std::vector<ChunkBrickEntry> entries;
    while (auto entry = resident_chunk_entries_next(cursor))
        entries.push_back(*entry);
    // A finished cursor stays finished, so calling it once more is allowed and gives nothing.
    EXPECT_FALSE(resident_chunk_entries_next(cursor));
    const std::vector<ChunkBrickEntry> resident = {
        {{0, 0, 0}, Revision{1}, uniform_hash(1, false)},
        {{2, 0, 0}, Revision{5}, uniform_hash(2, false)},
    };
    EXPECT_EQ(entries, resident);
    ResidentChunkEntries absent(volume, {4, 4, 4});
    EXPECT_FALSE(resident_chunk_entries_next(absent));

    RetainedDigests retained;
    ASSERT_TRUE(retained.insert({3, 1, 0}, BrickDigest{Revision{8}, hash_of(3), 99, true}));
    ASSERT_TRUE(retained.insert({1, 2, 0}, BrickDigest{Revision{9}, hash_of(4), 0, false}));
    // Retained entries are appended after the resident ones, not merged with them. Within the
    // chunk (1, 2, 0) comes before (3, 1, 0), which is neither the insertion order nor the z, y, x
    // order of sorted_entries.
    flatten_chunk_bricks_next(entries, retained.chunk_digests({0, 0, 0}));
    // A chunk with no retained digests adds nothing, so the size stays at 4.
    flatten_chunk_bricks_next(entries, retained.chunk_digests({5, 5, 5}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2], (ChunkBrickEntry{{1, 2, 0}, Revision{9}, hash_of(4)}));
    EXPECT_EQ(entries[3], (ChunkBrickEntry{{3, 1, 0}, Revision{8}, hash_of(3)}));
}

} // namespace
} // namespace quarn_voxel
