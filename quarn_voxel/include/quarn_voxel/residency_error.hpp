/*
 * Carries one of eight failure cases in a variant, each case a small struct with just the data its
 * text needs. Callers build a value through the static functions, test its case with is<T>() and
 * read the payload from `value`. Equality is defaulted at each level, so errors compare by case
 * and then by payload.
 */
#pragma once
// Errors of keeping a volume's resident bricks and its retained digests consistent.

#include <cstdint>
#include <string>
#include <variant>

#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume_error.hpp>

namespace quarn_voxel {

// An aggregate with no constructors: the static functions brace-initialise `value` straight from
// the chosen case.
struct ResidencyError {
    // Wraps a failed brick access, such as the OutOfBounds that Volume::brick_digest meets, with
    // the inner error kept whole.
    struct Access {
        VolumeError error;
        friend bool operator==(const Access&, const Access&) = default;
    };
    // Volume::brick_digest gives this both for an absent slot and for a failed one;
    // Volume::brick_state tells the two apart.
    struct NotResident {
        BrickCoord coord;
        friend bool operator==(const NotResident&, const NotResident&) = default;
    };
    // Volume::check_not_evicted reports one brick only, the first in (z, y, x) order, so more may
    // clash.
    struct ResidentEvictedConflict {
        BrickCoord coord;
        friend bool operator==(const ResidentEvictedConflict&, const ResidentEvictedConflict&) = default;
    };
    struct Unsupported {
        std::string text;
        friend bool operator==(const Unsupported&, const Unsupported&) = default;
    };
    /// The retained digest, then the offered one.
    struct Conflict {
        BrickCoord coord;
        Revision retained;
        BrickHash retained_hash;
        Revision offered;
        BrickHash offered_hash;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    /// The retained digest, then the reloaded brick's.
    struct ReloadMismatch {
        BrickCoord coord;
        Revision retained;
        BrickHash retained_hash;
        Revision reloaded;
        BrickHash reloaded_hash;
        friend bool operator==(const ReloadMismatch&, const ReloadMismatch&) = default;
    };
    struct ColliderBuild {
        std::string text;
        friend bool operator==(const ColliderBuild&, const ColliderBuild&) = default;
    };
    struct NoRetained {
        BrickCoord coord;
        friend bool operator==(const NoRetained&, const NoRetained&) = default;
    };

    // Without the initialiser a default error would hold the first alternative, Access with an
    // OutOfBounds inside.
    std::variant<Access, NotResident, ResidentEvictedConflict, Unsupported, Conflict, ReloadMismatch, ColliderBuild,
                 NoRetained>
        value = NoRetained{};

    static ResidencyError access_error(VolumeError error) { return {Access{error}}; }
    static ResidencyError not_resident(BrickCoord coord) { return {NotResident{coord}}; }
    static ResidencyError resident_evicted_conflict(BrickCoord coord) { return {ResidentEvictedConflict{coord}}; }
    static ResidencyError no_retained(BrickCoord coord) { return {NoRetained{coord}}; }
    static ResidencyError unsupported(std::string text) { return {Unsupported{std::move(text)}}; }
    static ResidencyError collider_build(std::string text) { return {ColliderBuild{std::move(text)}}; }
    // The retained and offered pairs have the same types, so swapping them still compiles but
    // reverses the report.
    static ResidencyError conflict(BrickCoord coord, Revision retained, BrickHash retained_hash, Revision offered,
                                   BrickHash offered_hash) {
        return {Conflict{coord, retained, retained_hash, offered, offered_hash}};
    }
    static ResidencyError reload_mismatch(BrickCoord coord, Revision retained, BrickHash retained_hash,
                                          Revision reloaded, BrickHash reloaded_hash) {
        return {ReloadMismatch{coord, retained, retained_hash, reloaded, reloaded_hash}};
    }

    // Looks at the outer case only: for an out-of-bounds access is<Access>() is true, while
    // OutOfBounds must be asked of the inner error. A T outside the variant's list does not
    // compile.
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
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
