/*
 * Compares the BLAKE3 functions with the b3sum command line tool, which must be on the path. For
 * each size, reproducible bytes go to a temporary file for the tool and straight into the library,
 * once in one call and once in pieces; all three digests must agree. The empty input is also
 * checked against a fixed digest, which needs no tool.
 */
#include <quarn_core/blake3.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Returns an empty string when the pipe cannot be opened or the tool prints nothing; the caller's
// check for 64 characters catches that.
std::string b3sum_of(const std::vector<std::uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("quarn-b3-" + std::to_string(::getpid()) + "-" + std::to_string(bytes.size()));
    {
        // The inner block closes the stream, so all bytes are in the file before b3sum reads it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "b3sum --no-names " + path.string();
    std::string result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, pipe))
            result += buf;
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    while (!result.empty() && (result.back() == '\n' || result.back() == ' '))
        result.pop_back();
    return result;
}

std::vector<std::uint8_t> generated(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(size);
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

class Blake3AgainstB3sum : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Blake3AgainstB3sum, OneShotAndIncrementalMatchTheCommandLineTool) {
    const auto bytes = generated(GetParam());
    const std::string expected = b3sum_of(bytes);
    ASSERT_EQ(expected.size(), 64u) << "b3sum must be installed";
    EXPECT_EQ(quarn_core::hash_hex(quarn_core::blake3(bytes)), expected);

    // Uneven pieces cross chunk (1024) and block (64) boundaries.
    quarn_core::Blake3 hasher;
    std::size_t pos = 0, step = 1;
    while (pos < bytes.size()) {
        const std::size_t n = std::min(step, bytes.size() - pos);
        hasher.update(std::span(bytes).subspan(pos, n));
        pos += n;
        // Pieces grow as 1, 10, 37, 118, 361, 1090, so their ends fall at 1, 11, 48, 166, 527,
        // 1617.
        step = step * 3 + 7;
    }
    EXPECT_EQ(quarn_core::hash_hex(hasher.finalize()), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Blake3AgainstB3sum,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 65562, 1024 * 1024));

TEST(Blake3, EmptyInputHasTheKnownDigest) {
    EXPECT_EQ(quarn_core::hash_hex(quarn_core::blake3(std::string_view{})),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

} // namespace
