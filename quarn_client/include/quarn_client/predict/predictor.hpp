#pragma once
// The local player's predictor: runs the movement model on the local input every 1/60 s, keeps a
// record of each predicted step, and when the server's state of a tick arrives compares it with
// the record of that tick, rebases on it and replays the newer records (reconciliation). Every
// operation runs under the prediction state's lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quarn_replica/column_surface.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/predict/local_physics.hpp>
#include <quarn_client/predict/movement_step.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_client::predict {

inline constexpr std::size_t kHistoryCapacity = 128;
/// An error at or below this is no correction (m).
inline constexpr double kCorrectionThreshold = 0.0001;

struct PredictionRecord {
    CharacterState state;
    std::uint64_t tick = 0;
    std::uint64_t input_seq = 0;
    PlayerInput input;
    float dt = 0;
    float speed_factor = 1;
};

struct ReconcileComparison {
    std::uint64_t seq = 0;
    double error_m = 0;
    double vertical_m = 0;
    double horizontal_m = 0;
    bool idle = false;
};

struct ReconcileOutcome {
    std::uint64_t tick = 0;
    /// Signed: a snapshot older than the last one gives a negative delta.
    std::int64_t server_tick_delta = 0;
    std::uint64_t history_len_before = 0;
    std::uint64_t records_removed = 0;
    std::uint64_t records_replayed = 0;
    /// Signed: a snapshot newer than the newest prediction gives a negative lead.
    std::int64_t prediction_tick_lead_before = 0;
    std::int64_t prediction_tick_lead_after = 0;
    std::optional<ReconcileComparison> comparison;
    CharacterState old_state;
    CharacterState new_state;
};

/// The run report's movement member.
using quarn_client::net::PredictionSummary;

class Predictor {
public:
    /// From the first authoritative state of the local player and its snapshot tick.
    Predictor(const CharacterState& authoritative, std::uint64_t snapshot_tick,
              std::vector<quarn_voxel::MaterialId> climbable, const CapsuleShape& capsule,
              std::optional<quarn_replica::WaterQuery> water);

    /// One prediction step; returns the new state.
    CharacterState step(LocalPhysics& physics, const Volume& terrain, const PlayerInput& input,
                        std::uint64_t input_seq, float dt);
    /// Compares with the record of `snapshot_tick`, rebases on `authoritative` and replays the newer
    /// records, syncing `bodies` before each replayed step when there are any.
    ReconcileOutcome reconcile(LocalPhysics& physics, const Volume& terrain, const CharacterState& authoritative,
                               std::uint64_t acked_input, std::uint64_t snapshot_tick,
                               std::span<const BodyEntry> bodies);
    /// Empties the history and goes back to the base state.
    void reset();
    PredictionSummary summary() const;

    const CharacterState& state() const { return m_state; }
    const CharacterState& base() const { return m_base; }
    std::uint64_t next_tick() const { return m_next_tick; }
    std::uint64_t last_snapshot_tick() const { return m_last_snapshot_tick; }
    std::uint64_t last_acked_input() const { return m_last_acked_input; }
    const std::array<double, 3>& offset() const { return m_offset; }
    std::size_t history_size() const { return m_count; }
    /// Oldest first.
    const PredictionRecord& record(std::size_t i) const { return m_history[(m_head + i) % kHistoryCapacity]; }
    float speed_factor() const { return m_speed_factor; }
    void set_speed_factor(float factor) { m_speed_factor = factor; }
    bool hovered() const { return m_hovered; }

    // Correction statistics.
    std::uint64_t corrections() const { return m_corrections; }
    double max_correction() const { return m_max_correction; }
    std::uint64_t idle_corrections() const { return m_idle_corrections; }
    double max_idle_correction() const { return m_max_idle_correction; }
    double max_vertical_error() const { return m_max_vertical_error; }
    double max_horizontal_error() const { return m_max_horizontal_error; }
    std::uint64_t unmatched() const { return m_unmatched; }
    double max_unmatched_displacement() const { return m_max_unmatched_displacement; }
    std::uint64_t ticks() const { return m_ticks; }
    std::uint64_t grounded_ticks() const { return m_grounded_ticks; }
    std::uint64_t reconciles() const { return m_reconciles; }

private:
    CharacterState run_step(LocalPhysics& physics, const Volume& terrain, const CharacterState& from,
                            const PlayerInput& input, float dt, float speed_factor) const;
    PredictionRecord& at(std::size_t i) { return m_history[(m_head + i) % kHistoryCapacity]; }
    void drop_oldest(std::size_t n);

    std::vector<quarn_voxel::MaterialId> m_climbable;
    std::array<PredictionRecord, kHistoryCapacity> m_history{};
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    CharacterState m_state;
    CharacterState m_base;
    std::optional<quarn_replica::WaterQuery> m_water;
    std::array<double, 3> m_offset{};
    std::uint64_t m_last_acked_input = 0;
    std::uint64_t m_next_tick = 0;
    std::uint64_t m_last_snapshot_tick = 0;
    std::array<double, 3> m_start{};
    double m_max_distance = 0;
    std::uint64_t m_corrections = 0;
    double m_max_correction = 0;
    std::uint64_t m_idle_corrections = 0;
    double m_max_idle_correction = 0;
    double m_max_vertical_error = 0;
    double m_max_horizontal_error = 0;
    std::uint64_t m_ticks = 0;
    std::uint64_t m_grounded_ticks = 0;
    std::uint64_t m_unmatched = 0;
    double m_max_unmatched_displacement = 0;
    std::uint64_t m_reconciles = 0;
    double m_displacement_sum = 0;
    double m_max_displacement = 0;
    std::uint64_t m_displacements_over_1cm = 0;
    float m_speed_factor = 1.0f;
    CapsuleShape m_capsule;
    bool m_hovered = false;
};

} // namespace quarn_client::predict
