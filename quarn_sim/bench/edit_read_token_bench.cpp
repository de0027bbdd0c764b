// The read-token check of a staged edit: the short-cut on an unchanged target, and a changed
// target whose 256 tokens are all looked up in a real volume.

#include <quarn_sim/read_token.hpp>

#include <benchmark/benchmark.h>

namespace quarn_sim {
namespace {

// Times check_read_token over 256 bricks in a 16 x 16 square, each inserted at revision 5 with a
// token recording that same revision. One world supplies both cases, and the change stamp recorded
// in the set selects between them: the volume's own stamp, or one that does not match it. The
// lambdas given to the check answer from the live volume, so the verdict depends on volume and set
// staying in step. Each benchmark repeats the check after its timed loop and reports an error
// unless it is valid.
struct ReadTokenBenchWorld {
    quarn_voxel::Volume volume{quarn_core::VolumeId{1}};
    quarn_jobs::TokenSet set;

    explicit ReadTokenBenchWorld(std::uint64_t recorded_change_stamp) {
        set = quarn_jobs::TokenSet({7, 3, 1, recorded_change_stamp});
        for (std::int64_t z = 0; z < 16; ++z)
            for (std::int64_t x = 0; x < 16; ++x) {
                (void)volume.insert_brick({x, 0, z}, quarn_voxel::Brick::uniform(2, quarn_voxel::Revision{5}));
                set = quarn_jobs::TokenSet::with_revision(std::move(set), volume.id(), x, 0, z, 5);
            }
    }

    quarn_jobs::ReadVerdict check() const {
        return check_read_token(
            set, 7, 3,
            [&](quarn_core::VolumeId id) -> std::optional<std::uint64_t> {
                // A volume other than the bench's own has no stamp to compare, so the answer is
                // empty.
                return id == volume.id() ? std::optional<std::uint64_t>(volume.change_stamp()) : std::nullopt;
            },
            [&](quarn_core::VolumeId id, quarn_voxel::BrickCoord coord) {
                if (id != volume.id())
                    return BrickStateAnswer{};
                const auto state = volume.brick_state(coord);
                if (!state || state->kind == quarn_voxel::BrickState::Kind::Absent)
                    return BrickStateAnswer{};
                if (state->kind == quarn_voxel::BrickState::Kind::Failed)
                    return BrickStateAnswer{quarn_jobs::TokenKind::Failed, 0};
                return BrickStateAnswer{quarn_jobs::TokenKind::Resident, state->revision.value};
            });
    }
};

void BM_read_token_check_short_cut(benchmark::State& state) {
    ReadTokenBenchWorld world(0);
    // The stamp can only be read once the constructor has inserted its bricks, so the set is built
    // again here with the same tokens and the final stamp.
    world.set = quarn_jobs::TokenSet({7, 3, 1, world.volume.change_stamp()}, world.set.tokens());
    for (auto _ : state)
        benchmark::DoNotOptimize(world.check());
    if (!world.check().is_valid())
        state.SkipWithError("the short-cut did not answer Valid");
}
BENCHMARK(BM_read_token_check_short_cut)->Name("BM_read_token_check/short_cut");

void BM_read_token_check_tokens(benchmark::State& state) {
    // A recorded change stamp that never matches, so every token is looked up.
    const ReadTokenBenchWorld world(~std::uint64_t{0});
    for (auto _ : state)
        benchmark::DoNotOptimize(world.check());
    if (!world.check().is_valid())
        state.SkipWithError("a token did not hold");
}
BENCHMARK(BM_read_token_check_tokens)->Name("BM_read_token_check/tokens:256");

} // namespace
} // namespace quarn_sim
