// The shared tables against plain std::map and std::vector: random writes to one copy, the other
// copy and the one written each checked against their own plain table.

#include <quarn_structure/shared_table.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <quarn_voxel/cell.hpp>

#include "structure_fixtures.hpp"

namespace {

using quarn_structure::SharedMap;
using quarn_structure::SharedVector;
using quarn_structure::ShardXyz;
using quarn_voxel::BrickCoord;

using Map = SharedMap<BrickCoord, std::uint32_t, std::less<BrickCoord>, ShardXyz>;
using Plain = std::map<BrickCoord, std::uint32_t>;

void expect_map(const Map& got, const Plain& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    EXPECT_TRUE(got == want) << where;
    for (const auto& [key, value] : want) {
        ASSERT_TRUE(got.contains(key)) << where;
        EXPECT_EQ(got.at(key), value) << where;
    }
}

TEST(SharedTable, MapCopiesDivergeOnlyWhereWritten) {
    // Keys across shard borders on every axis: z -20..20 crosses three runs of 16.
    std::uint64_t state = 7;
    const auto next = [&] { return structure_test::splitmix_next(state); };
    const auto key = [&] {
        return BrickCoord{static_cast<std::int64_t>(next() % 3) - 1, static_cast<std::int64_t>(next() % 2),
                          static_cast<std::int64_t>(next() % 41) - 20};
    };
    Map a;
    Plain plain_a;
    for (int i = 0; i < 150; ++i) {
        const BrickCoord k = key();
        a.insert_or_assign(k, i);
        plain_a.insert_or_assign(k, i);
    }
    for (int round = 0; round < 40; ++round) {
        Map b = a;
        Plain plain_b = plain_a;
        // Each round writes one of the two copies; the other must not move.
        Map& written = round % 2 == 0 ? b : a;
        Plain& plain_written = round % 2 == 0 ? plain_b : plain_a;
        for (int op = 0; op < 12; ++op) {
            const BrickCoord k = key();
            switch (next() % 4) {
            case 0:
                written.insert_or_assign(k, 1000 + op);
                plain_written.insert_or_assign(k, 1000 + op);
                break;
            case 1:
                EXPECT_EQ(written.erase(k), plain_written.erase(k));
                break;
            case 2:
                ++written[k];
                ++plain_written[k];
                break;
            default:
                if (std::uint32_t* v = written.find_writable(k)) {
                    ASSERT_TRUE(plain_written.contains(k));
                    *v += 7;
                    plain_written[k] += 7;
                } else {
                    EXPECT_FALSE(plain_written.contains(k));
                }
                break;
            }
        }
        const std::string where = "round " + std::to_string(round);
        expect_map(a, plain_a, where + " a");
        expect_map(b, plain_b, where + " b");
        // lower_bound walks into the next shard when a shard has nothing at or after the key.
        for (int probe = 0; probe < 20; ++probe) {
            const BrickCoord k = key();
            const auto got = written.lower_bound(k);
            const auto want = plain_written.lower_bound(k);
            ASSERT_EQ(got == written.end(), want == plain_written.end()) << where;
            if (want != plain_written.end()) {
                EXPECT_EQ(got->first, want->first) << where;
            }
        }
        if (round % 2 == 0) {
            a = b;
            plain_a = plain_b;
        }
    }
}

TEST(SharedTable, VectorCopiesDivergeOnlyWhereWritten) {
    SharedVector<std::vector<int>> a;
    for (int i = 0; i < 300; ++i) {
        a.emplace_back();
        a.writable(static_cast<std::size_t>(i)).push_back(i);
    }
    SharedVector<std::vector<int>> b = a;
    // Elements in the first, second and last, partly filled, chunk.
    for (std::size_t i : {0u, 127u, 128u, 299u})
        b.writable(i).push_back(-1);
    b.emplace_back();
    ASSERT_EQ(a.size(), 300u);
    ASSERT_EQ(b.size(), 301u);
    std::size_t n = 0;
    for (const std::vector<int>& v : a) {
        EXPECT_EQ(v, std::vector<int>{static_cast<int>(n)}) << n;
        ++n;
    }
    EXPECT_EQ(n, 300u);
    for (std::size_t i : {0u, 127u, 128u, 299u})
        EXPECT_EQ(b[i], (std::vector<int>{static_cast<int>(i), -1})) << i;
    EXPECT_EQ(b[5], std::vector<int>{5});
    EXPECT_TRUE(b[300].empty());
}

} // namespace
