// Mutated valid records through every decoder: each must return an error or a record that
// encodes again to a frame that decodes to the same encoding. Run under the sanitizers, this
// also shows that no decoder reads out of bounds.

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>

#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "record_samples.hpp"

namespace quarn_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every kind's default value that is valid as it is, so the other kinds get seeds too.
template <std::size_t... I>
void add_default_seeds(std::vector<Bytes>& seeds, std::index_sequence<I...>) {
    (
        [&] {
            ControlRecord record{std::in_place_index<I>};
            if (auto frame = encode_control_record(record))
                seeds.push_back(std::move(*frame));
        }(),
        ...);
}

Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
    Bytes b = seed;
    auto pos = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    switch (rng() % 6) {
    case 0:  // bit flips, usually in the body
        for (int i = 1 + static_cast<int>(rng() % 3); i > 0 && !b.empty(); --i)
            b[pos(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
    case 1:  // truncation
        b.resize(pos(b.size()));
        break;
    case 2: {  // length inflation: a count or length grows into a long varint
        if (b.size() > 4) {
            std::size_t at = 4 + pos(b.size() - 4);
            static constexpr std::uint8_t kInflations[][5] = {
                {0xff, 0xff, 0xff, 0xff, 0x0f}, {0x80, 0x80, 0x80, 0x80, 0x20}, {0xff, 0x7f, 0, 0, 0}};
            const auto& inf = kInflations[rng() % 3];
            std::size_t len = inf[2] == 0 && inf[1] == 0x7f ? 2 : 5;
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), inf, inf + len);
        }
        break;
    }
    case 3:  // a byte replaced
        if (!b.empty())
            b[pos(b.size())] = static_cast<std::uint8_t>(rng());
        break;
    case 4:  // bytes inserted or appended
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos(b.size() + 1)), 1 + rng() % 4,
                 static_cast<std::uint8_t>(rng()));
        break;
    default:  // a byte removed
        if (b.size() > 4)
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(4 + pos(b.size() - 4)));
        break;
    }
    return b;
}

template <typename Decode, typename Encode>
void check_survivor(const Bytes& input, Decode&& decode, Encode&& encode, std::size_t& accepted) {
    auto record = decode(input);
    if (!record) {
        ASSERT_FALSE(record.error().message().empty());
        return;
    }
    ++accepted;
    auto again = encode(*record);
    ASSERT_TRUE(again) << again.error().message();
    auto back = decode(*again);
    ASSERT_TRUE(back) << back.error().message();
    auto third = encode(*back);
    ASSERT_TRUE(third);
    ASSERT_EQ(*third, *again);
}

TEST(Robustness, MutatedRecordsThroughEveryDecoder) {
    samples::Gen g(2024);
    std::vector<Bytes> control;
    add_default_seeds(control, std::make_index_sequence<std::variant_size_v<ControlRecord>>{});
    const std::size_t default_seeds = control.size();
    for (int i = 0; i < 400; ++i)
        control.push_back(*encode_control_record(samples::control_record(g)));
    std::vector<Bytes> inputs, snapshots;
    for (int i = 0; i < 50; ++i) {
        inputs.push_back(*encode_record(samples::input_frame(g), kDatagramCap, kDatagramName));
        snapshots.push_back(*encode_record(samples::motion_snapshot(g), kDatagramCap, kDatagramName));
    }
    EXPECT_GE(default_seeds, 10u);

    std::mt19937_64 rng(99);
    std::size_t accepted = 0;
    constexpr int kRounds = 100'000;
    auto decode_control = [](const Bytes& b) { return decode_control_record(b); };
    auto encode_control = [](const ControlRecord& r) { return encode_control_record(r); };
    auto decode_input = [](const Bytes& b) { return decode_record<InputFrame>(b, kDatagramCap); };
    auto decode_snapshot = [](const Bytes& b) { return decode_record<MotionSnapshot>(b, kDatagramCap); };
    auto encode_datagram = [](const auto& r) { return encode_record(r, kDatagramCap, kDatagramName); };
    for (int i = 0; i < kRounds; ++i) {
        const Bytes& seed = control[rng() % control.size()];
        Bytes m = mutate(seed, rng);
        ASSERT_NO_FATAL_FAILURE(check_survivor(m, decode_control, encode_control, accepted)) << "round " << i;
        ASSERT_NO_FATAL_FAILURE(
            check_survivor(mutate(inputs[rng() % inputs.size()], rng), decode_input, encode_datagram, accepted));
        ASSERT_NO_FATAL_FAILURE(check_survivor(mutate(snapshots[rng() % snapshots.size()], rng), decode_snapshot,
                                               encode_datagram, accepted));
    }
    // Many mutations keep the record valid (a flipped float bit, a changed id): the re-encoding
    // path is exercised too.
    EXPECT_GT(accepted, static_cast<std::size_t>(kRounds / 10));
}

} // namespace
} // namespace quarn_protocol
