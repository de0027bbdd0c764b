/*
 * Tests the vegetation state: its validity check, the list of disturbed cover columns, growth
 * confirmed against terrain, the refresh of the cover field, and organism lists shared between
 * copies. The two organism builders supply valid plants, which the check tests then break one
 * field at a time. The disturbed list must stay sorted by (x, z), without duplicates and with at
 * most 65,536 entries, whether columns are marked singly or in a batch. A slow reference function
 * works out the list that a batch has to produce.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <quarn_ecology/cover/cover_field.hpp>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "ecology_fixtures.hpp"

namespace {

using quarn_ecology::living::Organism;
using quarn_ecology::living::VegetationState;
using quarn_voxel::GlobalCell;
namespace fx = quarn_ecology::test;

// A small plant at (x, 10, z): no skeleton.
Organism state_small_plant(std::uint64_t id, std::int64_t x, std::int64_t z) {
    Organism o;
    o.id = id;
    o.species = 2;
    o.root = {x, 10, z};
    // No skeleton means empty lists, not null pointers. The tree builder replaces all three
    // together, because cells, parents and lost flags are parallel lists with one entry per cell.
    o.cells = std::make_shared<const std::vector<GlobalCell>>();
    o.parents = std::make_shared<const std::vector<std::uint16_t>>();
    o.lost = std::make_shared<std::vector<std::uint8_t>>();
    return o;
}

// A tree whose skeleton is a straight column of n cells up from (60, 10, 60).
Organism state_column_tree(std::uint64_t id, std::size_t n) {
    Organism o = state_small_plant(id, 60, 60);
    o.species = 1;
    std::vector<GlobalCell> cells;
    std::vector<std::uint16_t> parents;
    for (std::size_t i = 0; i < n; ++i) {
        cells.push_back({60, 10 + static_cast<std::int64_t>(i), 60});
        // A parent is an index into the cell list, and cell 0 is its own parent. For n = 4 the
        // list is 0, 0, 1, 2, so each later cell hangs on the one directly below it.
        parents.push_back(static_cast<std::uint16_t>(i == 0 ? 0 : i - 1));
    }
    o.cells = std::make_shared<const std::vector<GlobalCell>>(std::move(cells));
    o.parents = std::make_shared<const std::vector<std::uint16_t>>(std::move(parents));
    o.lost = std::make_shared<std::vector<std::uint8_t>>(n, 0);
    return o;
}

// The valid state that the check cases edit. It holds a 12-cell tree with id 1 and a small plant
// with id 2, so next_organism_id is 3, just above the largest id in use. The disturbed columns (3,
// 4), (3, 5), (4, 0) are in ascending (x, z) order, which the cases on equal and unsorted entries
// then break.
VegetationState state_checked_base() {
    auto s = fx::vegetation_state();
    s.organisms = {state_column_tree(1, 12), state_small_plant(2, 70, 70)};
    s.next_organism_id = 3;
    s.cover_species = {quarn_ecology::cover::CoverSpecies{.id = 50, .biome_mask = 1, .form = 6, .height = 1, .density = 1}};
    s.disturbed = {{3, 4, 0}, {3, 5, 10}, {4, 0, 20}};
    return s;
}

// Every case edits a fresh base state and compares the first error text. The order of the checks
// matters where a state is broken twice: that case expects the text of the earlier check.
TEST(VegetationStateCheck, EachBrokenFieldGivesItsTextInOrder) {
    struct Case {
        const char* name;
        std::function<void(VegetationState&)> edit;
        const char* error;  // nullptr: passes
    };
    // Returns an edit that swaps in a whole new parent list for the tree. The lists are held
    // through pointers to const, so an entry can't be changed in place.
    const auto with_parents = [](std::vector<std::uint16_t> parents) {
        return [parents](VegetationState& s) {
            s.organisms[0].parents = std::make_shared<const std::vector<std::uint16_t>>(parents);
        };
    };
    // Twelve entries to match the tree's twelve cells, so that the cases derived from it fail on
    // the link between cells and not on a length mismatch.
    auto base_parents = std::vector<std::uint16_t>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto self_parent = base_parents;
    self_parent[1] = 1;
    auto far_parent = base_parents;
    // Cell 3 is at y 13 and cell 1 at y 11, so the parent index is a valid, earlier one and only
    // the distance is wrong.
    far_parent[3] = 1;  // two cells away
    const Case cases[] = {
        {"the base state", [](VegetationState&) {}, nullptr},
        {"an empty state", [](VegetationState& s) { s = VegetationState{}; }, nullptr},
        {"schema 9", [](VegetationState& s) { s.schema = 9; }, "invalid vegetation schema/limits"},
        {"arena 127", [](VegetationState& s) { s.arena_size = 127; }, "invalid vegetation schema/limits"},
        {"generator 3", [](VegetationState& s) { s.generator = 3; }, "invalid vegetation schema/limits"},
        {"equal disturbed entries", [](VegetationState& s) { s.disturbed[1] = s.disturbed[0]; },
         "invalid vegetation schema/limits"},
        {"unsorted disturbed entries", [](VegetationState& s) { std::swap(s.disturbed[0], s.disturbed[2]); },
         "invalid vegetation schema/limits"},
        {"disturbed at the arena side", [](VegetationState& s) { s.disturbed.push_back({5, 128, 0}); },
         "invalid vegetation schema/limits"},
        {"cover field of side 513", [](VegetationState& s) { s.cover_field.side = 513; }, "cover field limits"},
        {"cover species of form 7", [](VegetationState& s) { s.cover_species[0].form = 7; }, "invalid cover species"},
        {"cover species id of a species, species list broken too",
         [](VegetationState& s) {
             // Cover id 1 collides with a plant species, and the next line also repeats an id
             // inside the species list. Expecting the cover text shows that cover species are
             // checked before species.
             s.cover_species[0].id = 1;
             s.species[1].id = 1;
         },
         "duplicate cover species id"},
        {"repeated species id", [](VegetationState& s) { s.species[1].id = 1; }, "invalid species"},
        {"tree with water", [](VegetationState& s) { s.species[0].water_max = 1; }, "invalid species"},
        {"trunk width 3", [](VegetationState& s) { s.species[0].trunk_width = 3; }, "invalid species"},
        {"root x 32", [](VegetationState& s) { s.organisms[1].root.x = 32; }, "invalid organism"},
        {"root x 33", [](VegetationState& s) { s.organisms[1].root.x = 33; }, nullptr},
        {"root z arena - 33", [](VegetationState& s) { s.organisms[1].root.z = 95; }, "invalid organism"},
        {"root z arena - 34", [](VegetationState& s) { s.organisms[1].root.z = 94; }, nullptr},
        {"id at next_organism_id", [](VegetationState& s) { s.organisms[1].id = 3; }, "invalid organism"},
        {"repeated organism id", [](VegetationState& s) { s.organisms[1].id = 1; }, "invalid organism"},
        {"pending 1000 with organisms", [](VegetationState& s) { s.pending_ms = 1000; }, "invalid organism"},
        {"pending 1000 without organisms",
         [](VegetationState& s) {
             // The same pending time is refused while organisms exist, as the case before shows,
             // so clearing the list is what makes this state pass.
             s.organisms.clear();
             s.pending_ms = 1000;
         },
         nullptr},
        {"grown past the cells", [](VegetationState& s) { s.organisms[0].grown = 13; }, "invalid organism"},
        {"cell 0 off the root", [](VegetationState& s) { s.organisms[0].root.y = 11; }, "invalid root"},
        {"parent equal to itself", with_parents(self_parent), "disconnected skeleton"},
        {"parent two cells away", with_parents(far_parent), "disconnected skeleton"},
        {"diagonal parent",
         [](VegetationState& s) {
             // From cell 2 on, the column moves one step in x. Cell 2 becomes (61, 12, 60) while
             // its parent stays at (60, 11, 60); they differ on two axes and so share no face.
             auto cells = *s.organisms[0].cells;
             for (std::size_t i = 2; i < cells.size(); ++i)
                 cells[i].x += 1;  // cell 2 sits diagonally above cell 1
             s.organisms[0].cells = std::make_shared<const std::vector<GlobalCell>>(cells);
         },
         "disconnected skeleton"},
    };
    for (const auto& c : cases) {
        // The edits change the state in place, so each case needs its own copy or one fault would
        // carry over into the next.
        auto s = state_checked_base();
        c.edit(s);
        const auto r = s.check();
        if (c.error == nullptr)
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : message(r.error()));
        else
            EXPECT_EQ(r ? std::string("passes") : message(r.error()), c.error) << c.name;
    }
}

// The limit applies to the sum over all organisms: 2,441 trees of 1,024 cells make 2,499,584, and
// a last tree of 416 brings that to exactly 2,500,000, which passes. With 417 the sum is one over.
// Cells count once per organism even where the organisms point to the same list.
TEST(VegetationStateCheck, SkeletonCellLimitCountsEveryOrganism) {
    for (const std::size_t extra : {416u, 417u}) {
        auto s = fx::vegetation_state();
        const auto big = state_column_tree(1, 1024);
        for (std::uint64_t id = 1; id <= 2441; ++id) {
            Organism o = big;  // shares the one 1,024-cell list
            o.id = id;
            s.organisms.push_back(o);
        }
        s.organisms.push_back(state_column_tree(2442, extra));
        // Ids run from 1 to 2,442, so the next id must be higher or the state would fail as an
        // invalid organism before the cell sum decides.
        s.next_organism_id = 2443;
        const auto r = s.check();
        if (extra == 416)
            EXPECT_TRUE(r.has_value()) << "2,500,000 cells";
        else
            EXPECT_EQ(r ? std::string("passes") : message(r.error()), "skeleton cell limit");
    }
}

TEST(VegetationStateDisturb, ResetsAddsInOrderAndDropsTheYoungestWhenFull) {
    auto s = fx::vegetation_state();
    s.disturbed = {{3, 4, 500}, {3, 9, 70}};
    // The column is already listed, so its age of 500 goes back to 0 and no second entry appears.
    s.disturb_cover(3, 4);
    EXPECT_EQ(s.disturbed, (std::vector<quarn_ecology::cover::DisturbedCover>{{3, 4, 0}, {3, 9, 70}}));
    s.disturb_cover(3, 5);
    EXPECT_EQ(s.disturbed[1], (quarn_ecology::cover::DisturbedCover{3, 5, 0}));
    const auto before = s.disturbed;
    // Columns outside the arena of side 128 must leave the list alone. 65,536 would turn into
    // column 0 if it were cut to 16 bits before the range test, and -5 arrives as a huge unsigned
    // value.
    for (const auto& [x, z] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {128, 0}, {0, 128}, {65536, 0}, {static_cast<std::uint64_t>(-5), 7}})
        s.disturb_cover(x, z);
    EXPECT_EQ(s.disturbed, before);

    // A full list: ages 1000 except two entries of age 5; the first of those leaves.
    auto full = fx::vegetation_state();
    // The fill below uses z up to 510 and x up to 255, which the default arena of side 128 would
    // not hold.
    full.arena_size = 4096;
    // 256 times 256 gives exactly the 65,536 entries of a full list, already in order. Doubling z
    // leaves every odd z free, so (100, 1) is a new column and forces an entry out.
    for (std::uint16_t x = 0; x < 256; ++x)
        for (std::uint16_t z = 0; z < 256; ++z)
            full.disturbed.push_back({x, static_cast<std::uint16_t>(z * 2), 1000});
    // Index 300 is column (1, 88) and index 40,000 is column (156, 128). Both have the smallest
    // age, so list order decides which one goes.
    full.disturbed[300].age_ms = 5;
    full.disturbed[40'000].age_ms = 5;
    // Copies, taken before the call, because removal and insertion shift the entries and the
    // indices no longer point to the same columns.
    const auto first_young = full.disturbed[300];
    const auto second_young = full.disturbed[40'000];
    full.disturb_cover(100, 1);
    ASSERT_EQ(full.disturbed.size(), 65'536u);
    EXPECT_EQ(std::count(full.disturbed.begin(), full.disturbed.end(), first_young), 0);
    EXPECT_EQ(std::count(full.disturbed.begin(), full.disturbed.end(), second_young), 1);
    EXPECT_EQ(std::count(full.disturbed.begin(), full.disturbed.end(), quarn_ecology::cover::DisturbedCover{100, 1, 0}), 1);
    EXPECT_TRUE(std::is_sorted(full.disturbed.begin(), full.disturbed.end(),
                               [](const auto& a, const auto& b) { return std::pair(a.x, a.z) < std::pair(b.x, b.z); }));
    EXPECT_TRUE(full.check().has_value());
}

// The rule read literally, one mark at a time over the sorted list.
void disturb_by_scan(std::vector<quarn_ecology::cover::DisturbedCover>& list, std::uint32_t arena,
                     std::uint32_t column) {
    // A mark packs x into the high 16 bits and z into the low 16, so 3 << 16 | 5 is column (3, 5).
    const std::uint16_t x = static_cast<std::uint16_t>(column >> 16), z = static_cast<std::uint16_t>(column & 0xFFFF);
    if (x >= arena || z >= arena)
        return;
    const auto less = [](const auto& d, std::pair<std::uint16_t, std::uint16_t> k) { return std::pair(d.x, d.z) < k; };
    // Finds the entry for the column if there is one, otherwise the place where inserting it keeps
    // the list sorted.
    auto at = std::lower_bound(list.begin(), list.end(), std::pair(x, z), less);
    if (at != list.end() && at->x == x && at->z == z) {
        at->age_ms = 0;
        return;
    }
    if (list.size() >= 65'536) {
        auto youngest = list.begin();
        // The strict comparison keeps the first of several entries with the same smallest age.
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->age_ms < youngest->age_ms)
                youngest = it;
        list.erase(youngest);
        // Erasing shifts the later entries and invalidates iterators from that point on, so the
        // insertion place has to be searched again.
        at = std::lower_bound(list.begin(), list.end(), std::pair(x, z), less);
    }
    list.insert(at, {x, z, 0});
}

// A tick's marks in one call leave the list that the marks one at a time leave: resets, additions,
// and on a full list the first entry of the smallest age dropped before each addition, whether that
// is an older entry, one reset or one added a moment before.
TEST(VegetationStateDisturb, ATicksMarksAtOnceFollowTheRuleMarkByMark) {
    const struct {
        const char* name;
        std::size_t listed;
        std::uint32_t zero_every;  ///< every n-th listed entry starts at age 0; 0 none
        std::uint32_t ages;        ///< listed ages 1..ages, repeating
    } cases[] = {
        {"full, every age above 0", 65'536, 0, 97},
        {"full, one age for all", 65'536, 0, 1},
        {"full, some entries at 0", 65'536, 5'000, 97},
        {"fills during the marks", 65'536 - 40, 0, 97},
        {"short list", 12, 4, 3},
        {"empty list", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = fx::vegetation_state();
        state.arena_size = 4096;
        // Listed columns (x, 2z + 1) for x < 4096: marks at even z are new columns.
        for (std::size_t i = 0; i < c.listed; ++i) {
            // Multiplying the index by 7,919 spreads the ages over the list instead of letting
            // them rise with it. In the short list entries 3, 7 and 11 start at 0, and entry 1
            // gets 1 + 7,919 % 3 = 3.
            const std::uint32_t age = c.zero_every != 0 && i % c.zero_every == 3 ? 0 : 1 + (i * 7919) % c.ages;
            state.disturbed.push_back(
                {static_cast<std::uint16_t>(i / 2048), static_cast<std::uint16_t>(2 * (i % 2048) + 1), age});
        }
        // The generated list must itself be valid, otherwise the comparison below would say
        // nothing about the marks.
        ASSERT_TRUE(state.check().has_value());
        std::vector<std::uint32_t> marks;
        // A fixed start value makes the generator give the same sequence on each run, so a failing
        // case can be repeated.
        std::uint64_t random = 12345;
        const auto next = [&](std::uint32_t below) {
            random = random * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<std::uint32_t>((random >> 33) % below);
        };
        // One x past the last full row of 2,048 entries. A full list fills x 0 to 31 and gives 33
        // rows, so marks can also fall on x 32, which has no entries.
        const std::uint32_t rows = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(c.listed / 2048) + 1);
        for (int n = 0; n < 160; ++n) {
            const std::uint32_t pick = next(10);
            if (n == 0 || pick < 4)  // a new column: the first drops an entry above age 0
                marks.push_back(next(rows) << 16 | 2 * next(2048));
            else if (pick < 7)  // a listed column
                marks.push_back(next(rows) << 16 | (2 * next(2048) + 1));
            else if (pick < 9 && !marks.empty())  // a column marked before in this tick
                marks.push_back(marks[next(static_cast<std::uint32_t>(marks.size()))]);
            else  // outside the arena
                marks.push_back((4096 + next(10)) << 16 | next(4096));
        }
        std::vector<quarn_ecology::cover::DisturbedCover> expected = state.disturbed;
        // The reference takes the marks in their original order, since on a full list each
        // addition can change which entry is the youngest for the next.
        for (const std::uint32_t column : marks)
            disturb_by_scan(expected, state.arena_size, column);
        state.disturb_covers(marks);
        EXPECT_EQ(state.disturbed.size(), expected.size());
        EXPECT_TRUE(state.disturbed == expected);
        EXPECT_TRUE(state.check().has_value());
    }
}

// A request carries organism id, cell, cell index and material. Grown rises by one only if the
// index equals the current grown count and the terrain holds that material there. With grown 1, a
// request for index 0 is old and changes nothing; index 1 is next, but the terrain has stone at y
// 11 instead of wood.
TEST(VegetationStateCellCheck, RaisesGrownOnlyForTheNextCellHoldingTheMaterial) {
    auto terrain = fx::flat_volume(4, 4, fx::kGround, fx::kSoil);
    fx::write_cell(terrain, {60, 10, 60}, fx::kWood);
    fx::write_cell(terrain, {60, 11, 60}, fx::kStone);
    struct Case {
        const char* name;
        std::uint16_t grown;
        quarn_ecology::living::GrowthRequest request;
        std::uint16_t after;
    };
    const Case cases[] = {
        {"confirmed", 0, {1, {60, 10, 60}, 0, fx::kWood}, 1},
        {"already dealt with", 1, {1, {60, 10, 60}, 0, fx::kWood}, 1},
        {"another material", 1, {1, {60, 11, 60}, 1, fx::kWood}, 1},
        {"air", 2, {1, {60, 12, 60}, 2, fx::kWood}, 2},
        {"no such organism", 0, {9, {60, 10, 60}, 0, fx::kWood}, 0},
    };
    for (const auto& c : cases) {
        auto s = fx::vegetation_state();
        s.organisms = {state_column_tree(1, 12)};
        s.organisms[0].grown = c.grown;
        s.organism_cell_check(c.request, terrain);
        EXPECT_EQ(s.organisms[0].grown, c.after) << c.name;
    }
}

TEST(VegetationStateCoverField, RefreshOnlyFillsAMissingFieldWithCoverSpecies) {
    const auto columns = fx::flat_columns(128);
    auto s = state_checked_base();
    s.refresh_cover_field(columns);
    EXPECT_EQ(s.cover_field, quarn_ecology::cover::encode_cover_field(columns));
    // A hand-made field stands in for one already present; the second refresh must keep it instead
    // of encoding the columns again.
    const auto kept = quarn_ecology::cover::EncodedCoverField{1, {1, 0, 1, 0, 1, 32, 1, 0}};
    s.cover_field = kept;
    s.refresh_cover_field(columns);
    EXPECT_EQ(s.cover_field, kept);
    // Without cover species there is nothing to encode for, so the field stays at side 0 with no
    // bytes.
    auto bare = fx::vegetation_state();
    bare.refresh_cover_field(columns);
    EXPECT_EQ(bare.cover_field.side, 0u);
    EXPECT_TRUE(bare.cover_field.bytes.empty());
}

// These concepts turn access rules into compile-time checks: writing through the lost pointer must
// not compile, and mark_lost must need a non-const organism. A direct write would skip the copy
// step and change every organism that shares the list.
template <class O>
concept WritesLost = requires(O& o) { (*o.lost)[0] = 1; };
template <class O>
concept MarksLost = requires(O& o) { o.mark_lost(0); };
static_assert(!WritesLost<Organism> && !WritesLost<const Organism>, "only mark_lost writes the flags");
static_assert(MarksLost<Organism> && !MarksLost<const Organism>);

TEST(OrganismLost, CopiedOnFirstWriteWhileShared) {
    auto a = state_column_tree(1, 4);
    // Copying an organism copies the pointers, so at this point both refer to the same flags. The
    // first mark gives a its own list, while the cell list, which is not written, stays shared.
    const Organism b = a;
    a.mark_lost(2);
    EXPECT_TRUE(a.is_lost(2));
    EXPECT_FALSE(b.is_lost(2));
    EXPECT_EQ(a.cells, b.cells);
    const auto flags = a.lost.get();
    a.mark_lost(3);
    EXPECT_EQ(a.lost.get(), flags) << "a list no longer shared is written in place";
}

} // namespace
