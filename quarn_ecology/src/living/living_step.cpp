/*
 * Advances the vegetation by whole seconds, visiting a batch of organisms per step in turn,
 * starting at cursor. A visit first settles whether the organism dies, waits or goes on, then
 * credits the time since its last visit, and outside winter may ask for one more cell or drop a
 * seed. Growth leaves as requests for the caller to write into the terrain, which
 * organism_cell_check() later confirms. Removal and planting wait until the batch is done, so the
 * list keeps its size and order while it is walked.
 */
#include <quarn_ecology/living/vegetation_state.hpp>

#include <algorithm>
#include <bit>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>

#include <quarn_ecology/core/surface_cell_in_column.hpp>

namespace quarn_ecology::living {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct PendingSeed {
    std::uint16_t species = 0;
    quarn_voxel::GlobalCell cell{};
};

enum class Verdict : std::uint8_t { Go, Skip, Dies };

// Whether the root column still suits the species, with the ground material under the root.
bool site_holds(const Species& s, const quarn_worldgen::columns::ArenaColumns& columns, const quarn_voxel::GlobalCell& root,
                quarn_voxel::MaterialId ground) {
    const std::int32_t depth = std::clamp(columns.water_depth_at(root.x, root.z), 0, 255);
    return accepts_site(s, columns.class_at(root.x, root.z), columns.moisture_at(root.x, root.z), ground) &&
           depth >= s.water_min && depth <= s.water_max;
}

} // namespace

SeasonOfYear VegetationState::season_at(std::uint64_t t) const {
    const std::uint64_t l = std::max<std::uint64_t>(season_length_ms, 1);
    return static_cast<SeasonOfYear>((t / l + static_cast<std::uint64_t>(season_offset)) % 4);
}

std::uint64_t VegetationState::growing_time_ms(std::uint64_t t) const {
    const std::uint64_t l = std::max<std::uint64_t>(season_length_ms, 1);
    const std::uint64_t q = t / l;
    const std::uint64_t r = t % l;
    const auto offset = static_cast<std::uint64_t>(season_offset);
    const auto winter = static_cast<std::uint64_t>(SeasonOfYear::Winter);
    // Four seasons hold three growing ones, so full years are counted in one product and only the
    // remainder is walked. With a season of 100 ms, offset 0 and Winter as value 3, t = 650 gives
    // 300 for the year, 200 for two more seasons and 50 for the current one: 550.
    std::uint64_t g = sat_mul(sat_mul(q / 4, 3), l);
    for (std::uint64_t k = 0; k < q % 4; ++k)
        if ((offset + k) % 4 != winter)
            g = sat_add(g, l);
    if ((offset + q) % 4 != winter)
        g = sat_add(g, r);
    return g;
}

std::size_t VegetationState::batch_size(std::size_t n) {
    // The middle term covers a long list in about 40 steps. Bounding by n visits an organism at
    // most once per step and gives 0 for an empty list, so the loop in step() takes no remainder
    // by zero.
    return std::min({n, std::max(n / 40, kMinBatch), kMaxBatch});
}

std::vector<GrowthRequest> VegetationState::step(const quarn_worldgen::columns::ArenaColumns& columns,
                                                 const quarn_voxel::Volume& terrain, std::uint64_t elapsed_ms) {
    std::vector<GrowthRequest> requests;
    pending_ms = sat_add(pending_ms, elapsed_ms);
    if (pending_ms < 1000) [[likely]]
        return requests;
    // Only whole seconds move the clock: 400 ms left over plus 1700 ms gives 2000 now and keeps
    // 100 for the next call.
    const std::uint64_t whole = pending_ms - pending_ms % 1000;
    pending_ms -= whole;
    const std::uint64_t old_clock = clock_ms;
    clock_ms = sat_add(old_clock, whole);
    const std::uint64_t t = clock_ms;
    const std::uint64_t now_growing = growing_time_ms(t);
    const bool winter = season_at(t) == SeasonOfYear::Winter;

    // Disturbed columns age by growing time, so their recovery stands still in winter.
    const std::uint64_t g = floored_sub(now_growing, growing_time_ms(old_clock));
    for (auto& d : disturbed)
        d.age_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(sat_add(d.age_ms, g), kDisturbedRecoveryMs));
    std::erase_if(disturbed, [](const cover::DisturbedCover& d) { return d.age_ms == kDisturbedRecoveryMs; });

    const std::size_t n = organisms.size();
    const std::size_t b = batch_size(n);
    std::vector<PendingSeed> seeds;
    std::vector<quarn_voxel::CellSample> body;
    for (std::size_t i = 0; i < b; ++i) {
        Organism& o = organisms[(cursor + i) % n];
        const Species* found = find_species(o.species);
        QUARN_EXPECT(found != nullptr, "every organism's species is in the checked state");
        const Species& s = *found;
        if (!o.alive)
            continue;

        const auto ground = terrain.sample({o.root.x, o.root.y - 1, o.root.z});
        if (!ground || ground->is_empty()) {
            o.alive = false;
            continue;
        }
        // Waiting leaves updated_at_ms untouched, so the next visit that gets through credits the
        // whole gap.
        if (ground->is_unavailable())
            continue;
        if (!site_holds(s, columns, o.root, ground->material)) {
            o.alive = false;
            continue;
        }

        if (s.tree) {
            const std::size_t k = o.grown;
            // One sample per grown cell serves both the residency test and the lost marks.
            body.clear();
            bool resident = true;
            for (std::size_t j = 0; j < k && resident; ++j) {
                const auto c = terrain.sample(o.cell(j));
                if (c && c->is_unavailable())
                    resident = false;
                else
                    body.push_back(c ? *c : quarn_voxel::CellSample::empty(false));
            }
            if (!resident)
                continue;
            // Parents come before their children in the list, so one forward pass carries a loss
            // to everything that hangs from the lost cell.
            for (std::size_t j = 0; j < k; ++j) {
                if (o.is_lost(j))
                    continue;
                const bool parent_lost = j > 0 && o.is_lost(o.parent(j));
                // An error was recorded as empty above: anything but solid wood loses the cell.
                if (parent_lost || !body[j].is_solid() || body[j].material != s.wood)
                    o.mark_lost(j);
            }
            if (k > 0 && o.is_lost(0)) {
                o.alive = false;
                continue;
            }
        } else {
            const auto own = terrain.sample(o.root);
            if (!own || own->is_solid()) {
                o.alive = false;
                continue;
            }
            if (own->is_unavailable())
                continue;
        }

        const std::uint64_t d = floored_sub(now_growing, growing_time_ms(o.updated_at_ms));
        // Age takes the full time since the last visit, winter included, while growth_ms and
        // seed_ms take growing time only.
        o.age_ms = sat_add(o.age_ms, floored_sub(t, o.updated_at_ms));
        o.growth_ms = sat_add(o.growth_ms, d);
        o.seed_ms = sat_add(o.seed_ms, d);
        o.updated_at_ms = t;
        // Adds 20 per full growing second, counting at most 50 of them: 7500 ms adds 140, and the
        // sum stops at 1000.
        o.vitality = static_cast<std::uint16_t>(
            std::min<std::uint64_t>(o.vitality + 20 * std::min<std::uint64_t>(d / 1000, 50), 1000));
        if (winter)
            continue;

        if (s.tree) {
            const std::size_t k = o.grown;
            // growth_ms is a running total that is not reset, so cell k needs k + 1 intervals:
            // with an interval of 5000, cell 3 waits for 20000.
            if (requests.size() < kMaxRequestsPerStep && k < o.cell_count() &&
                o.growth_ms >= sat_mul(k + 1, s.grow_interval_ms)) {
                if (k > 0 && o.is_lost(o.parent(k))) {
                    o.mark_lost(k);
                    ++o.grown;
                } else {
                    const auto c = terrain.sample(o.cell(k));
                    if (c && c->is_empty()) {
                        // grown stays put until organism_cell_check() sees the wood, so an
                        // unfulfilled request is made again on a later visit.
                        requests.push_back({o.id, o.cell(k), static_cast<std::uint16_t>(k), s.wood});
                    } else if (!c || c->is_solid()) {
                        // A blocked cell is written off so that growth can go on elsewhere. If it
                        // is cell 0, the loss check ends the tree on a later visit.
                        o.mark_lost(k);
                        ++o.grown;
                    }
                }
            }
            if (o.grown < o.cell_count())
                continue;
        }

        if (o.seed_ms >= s.seed_interval_ms) {
            o.seeded_at_ms = t;
            o.seed_ms = 0;
            const std::uint64_t r = s.spacing;
            const std::uint64_t span = 6 * r + 1;
            // One hash gives both offsets, with z taken from rotated bits. With a spacing of 4,
            // span is 25 and each offset lies between -12 and 12, three spacings either way.
            const std::uint64_t h = quarn_core::mix64(o.id ^ seed ^ t);
            const auto dx = static_cast<std::int64_t>(h % span) - static_cast<std::int64_t>(3 * r);
            const auto dz = static_cast<std::int64_t>(std::rotl(h, 23) % span) - static_cast<std::int64_t>(3 * r);
            const auto found_ground = core::surface_cell_in_column(terrain, {o.root.x + dx, o.root.y, o.root.z + dz});
            // Held back because plant() appends to organisms, which could move the storage that o
            // refers to.
            if (found_ground.cell)
                seeds.push_back({s.id, *found_ground.cell});
        }
    }
    cursor = n == 0 ? 0 : static_cast<std::uint32_t>((cursor + b) % n);

    const std::size_t before = organisms.size();
    std::erase_if(organisms, [](const Organism& o) { return !o.alive; });
    if (organisms.size() != before)
        index.rebuild(organisms);
    cursor = organisms.empty() ? 0 : static_cast<std::uint32_t>(cursor % organisms.size());

    // A refused seed is simply lost. A planted one enters the index at once, so later seeds in
    // this list are tested against it.
    for (const auto& seed_drop : seeds)
        (void)plant(columns, terrain, seed_drop.species, seed_drop.cell);
    return requests;
}

} // namespace quarn_ecology::living
