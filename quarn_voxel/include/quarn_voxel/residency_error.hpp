#pragma once
// Errors of keeping a volume's resident bricks and its retained digests consistent.

#include <cstdint>
#include <string>

#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume_error.hpp>

namespace quarn_voxel {

struct ResidencyError {
    enum class Kind : std::uint8_t {
        Access,
        NotResident,
        ResidentEvictedConflict,
        Unsupported,
        Conflict,
        ReloadMismatch,
        ColliderBuild,
        NoRetained,
    };
    Kind kind = Kind::NoRetained;
    /// Access only.
    VolumeError access;
    /// Every kind that names a brick.
    BrickCoord coord;
    /// Unsupported and ColliderBuild.
    std::string text;
    /// Conflict and ReloadMismatch: the retained side, then the offered or reloaded side.
    Revision retained;
    BrickHash retained_hash;
    Revision other;
    BrickHash other_hash;

    Revision offered() const { return other; }
    const BrickHash& offered_hash() const { return other_hash; }
    Revision reloaded() const { return other; }
    const BrickHash& reloaded_hash() const { return other_hash; }

    static ResidencyError access_error(VolumeError error) {
        ResidencyError e;
        e.kind = Kind::Access;
        e.access = error;
        return e;
    }
    static ResidencyError with_coord(Kind kind, BrickCoord coord) {
        ResidencyError e;
        e.kind = kind;
        e.coord = coord;
        return e;
    }
    static ResidencyError not_resident(BrickCoord coord) { return with_coord(Kind::NotResident, coord); }
    static ResidencyError resident_evicted_conflict(BrickCoord coord) {
        return with_coord(Kind::ResidentEvictedConflict, coord);
    }
    static ResidencyError no_retained(BrickCoord coord) { return with_coord(Kind::NoRetained, coord); }
    static ResidencyError unsupported(std::string text) {
        ResidencyError e;
        e.kind = Kind::Unsupported;
        e.text = std::move(text);
        return e;
    }
    static ResidencyError collider_build(std::string text) {
        ResidencyError e;
        e.kind = Kind::ColliderBuild;
        e.text = std::move(text);
        return e;
    }
    static ResidencyError conflict(BrickCoord coord, Revision retained, BrickHash retained_hash, Revision offered,
                                   BrickHash offered_hash) {
        ResidencyError e = with_coord(Kind::Conflict, coord);
        e.retained = retained;
        e.retained_hash = retained_hash;
        e.other = offered;
        e.other_hash = offered_hash;
        return e;
    }
    static ResidencyError reload_mismatch(BrickCoord coord, Revision retained, BrickHash retained_hash,
                                          Revision reloaded, BrickHash reloaded_hash) {
        ResidencyError e = conflict(coord, retained, retained_hash, reloaded, reloaded_hash);
        e.kind = Kind::ReloadMismatch;
        return e;
    }

    /// "brick access: ...", "no retained digest for brick BrickCoord { x: 5, y: 0, z: -1 }" and alike.
    std::string message() const;
    /// The form fatal messages carry: "NoRetained(BrickCoord { x: 5, y: 0, z: -1 })",
    /// "Unsupported(\"text\")", "Conflict { coord: .., retained: Revision(3), retained_hash:
    /// BrickHash([..]), offered: .., offered_hash: .. }" and alike.
    std::string debug() const;
    friend bool operator==(const ResidencyError&, const ResidencyError&) = default;
};

inline std::string to_string(const ResidencyError& error) { return error.message(); }

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::ResidencyError);
