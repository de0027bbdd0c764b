#pragma once
// The read-token check: does everything a token set records still hold in the live world? The
// world's values come in as arguments so the check reads nothing else.
//
// Tag words of the set, in order: world stamp, topology epoch, target VolumeId (0 = none), the
// target's change stamp.

#include <concepts>
#include <cstdint>
#include <optional>

#include <quarn_jobs/read_verdict.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_sim/world/world.hpp>

namespace quarn_sim {

/// `change_stamp_of(id)` gives the volume's change stamp, none when it does not exist;
/// `brick_state_at(id, coord)` answers as World::brick_state_at (Absent for a missing volume).
/// A target that still exists with the recorded change stamp is Valid without looking at the
/// tokens.
template <typename ChangeStampOf, typename BrickStateAt>
    requires std::invocable<const ChangeStampOf&, quarn_core::VolumeId> &&
             std::invocable<const BrickStateAt&, quarn_core::VolumeId, quarn_voxel::BrickCoord>
quarn_jobs::ReadVerdict check_read_token(const quarn_jobs::TokenSet& set, std::uint64_t world_stamp,
                                         std::uint64_t topology_epoch, const ChangeStampOf& change_stamp_of,
                                         const BrickStateAt& brick_state_at) {
    using quarn_jobs::ReadVerdict;
    const auto& tag = set.tag();
    if (tag[0] != world_stamp)
        return {ReadVerdict::WorldStampChanged{tag[0], world_stamp}};
    if (tag[1] != topology_epoch)
        return {ReadVerdict::TopologyEpochChanged{tag[1], topology_epoch}};
    if (tag[2] != 0) {
        const std::optional<std::uint64_t> stamp = change_stamp_of(quarn_core::VolumeId{tag[2]});
        if (stamp && *stamp == tag[3])
            return {ReadVerdict::Valid{}};
    }
    for (const quarn_jobs::AccessToken& token : set.tokens()) {
        const BrickStateAnswer found = brick_state_at(token.owner, quarn_voxel::BrickCoord{token.x, token.y, token.z});
        const auto found_state = static_cast<std::uint64_t>(found.kind);
        const bool holds = token.kind == found_state &&
                           (found.kind != quarn_jobs::TokenKind::Resident || found.revision == token.revision);
        if (holds)
            continue;
        const quarn_jobs::TokenChange change{token.revision, found_state, found.revision,
                                             token.owner,    token.x,     token.y,
                                             token.z};
        if (token.kind == 0)
            return {ReadVerdict::ResidentChanged{change}};
        if (token.kind == 1)
            return {ReadVerdict::AbsentChanged{change}};
        return {ReadVerdict::FailedChanged{change}};
    }
    return {ReadVerdict::Valid{}};
}

} // namespace quarn_sim
