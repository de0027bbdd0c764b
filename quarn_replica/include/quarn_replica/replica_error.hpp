#pragma once
// The refusals of the replica's baseline operations: staging a baseline or catalogue, installing
// it, merging a catalogue and installing a repair patch. Each is a variant of small cases that
// carry exactly their numbers; `message()` gives the one text a log line or a console shows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_voxel/residency_error.hpp>
#include <quarn_voxel/volume_error.hpp>

namespace quarn_replica {

/// A baseline (or catalogue) volume or brick the staging refused, or a staged baseline that cannot
/// be installed.
struct StagingError {
    /// The decoded body failed its own check.
    struct Body {
        quarn_protocol::BaselineError error;
        friend bool operator==(const Body&, const Body&) = default;
    };
    struct BrickCells {
        std::size_t cells = 0;
        friend bool operator==(const BrickCells&, const BrickCells&) = default;
    };
    /// A digest record where only a staged regional baseline may hold one.
    struct DigestUnstaged {
        friend bool operator==(const DigestUnstaged&, const DigestUnstaged&) = default;
    };
    struct VolumeStillOpen {
        quarn_core::VolumeId open;
        quarn_core::VolumeId next;
        friend bool operator==(const VolumeStillOpen&, const VolumeStillOpen&) = default;
    };
    struct VolumeTwice {
        quarn_core::VolumeId volume;
        friend bool operator==(const VolumeTwice&, const VolumeTwice&) = default;
    };
    struct UnknownCellSize {
        quarn_core::VolumeId volume;
        std::uint8_t code = 0;
        friend bool operator==(const UnknownCellSize&, const UnknownCellSize&) = default;
    };
    struct InvertedBounds {
        quarn_core::VolumeId volume;
        friend bool operator==(const InvertedBounds&, const InvertedBounds&) = default;
    };
    struct EntityOwnsTwo {
        std::uint64_t entity = 0;
        friend bool operator==(const EntityOwnsTwo&, const EntityOwnsTwo&) = default;
    };
    struct SecondTerrain {
        friend bool operator==(const SecondTerrain&, const SecondTerrain&) = default;
    };
    struct NotOpenVolume {
        quarn_core::VolumeId volume;
        friend bool operator==(const NotOpenVolume&, const NotOpenVolume&) = default;
    };
    struct InvalidDigest {
        friend bool operator==(const InvalidDigest&, const InvalidDigest&) = default;
    };
    /// A digest the retained set refused (a different digest is retained for the brick).
    struct Retained {
        quarn_voxel::ResidencyError error;
        friend bool operator==(const Retained&, const Retained&) = default;
    };
    struct OverlapsDigest {
        friend bool operator==(const OverlapsDigest&, const OverlapsDigest&) = default;
    };
    struct BrickInsert {
        quarn_core::VolumeId volume;
        quarn_voxel::VolumeError error;
        friend bool operator==(const BrickInsert&, const BrickInsert&) = default;
    };
    struct NoTerrain {
        friend bool operator==(const NoTerrain&, const NoTerrain&) = default;
    };
    struct LeftOpen {
        quarn_core::VolumeId volume;
        friend bool operator==(const LeftOpen&, const LeftOpen&) = default;
    };

    std::variant<Body, BrickCells, DigestUnstaged, VolumeStillOpen, VolumeTwice, UnknownCellSize, InvertedBounds,
                 EntityOwnsTwo, SecondTerrain, NotOpenVolume, InvalidDigest, Retained, OverlapsDigest, BrickInsert,
                 NoTerrain, LeftOpen>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "baseline volume 7 appears twice", "baseline brick has 3 cells, expected 32768", "baseline
    /// brick insert into 2 failed: ..." and alike.
    std::string message() const;
    friend bool operator==(const StagingError&, const StagingError&) = default;
};

/// A terrain catalogue that cannot be merged; the replica is then unchanged.
struct CatalogueMergeError {
    struct NotPending {
        friend bool operator==(const NotPending&, const NotPending&) = default;
    };
    struct OtherTerrain {
        friend bool operator==(const OtherTerrain&, const OtherTerrain&) = default;
    };
    struct LeftOpen {
        quarn_core::VolumeId volume;
        friend bool operator==(const LeftOpen&, const LeftOpen&) = default;
    };
    struct NoTerrain {
        friend bool operator==(const NoTerrain&, const NoTerrain&) = default;
    };
    struct Retained {
        quarn_voxel::ResidencyError error;
        friend bool operator==(const Retained&, const Retained&) = default;
    };
    struct WorldHash {
        friend bool operator==(const WorldHash&, const WorldHash&) = default;
    };

    std::variant<NotPending, OtherTerrain, LeftOpen, NoTerrain, Retained, WorldHash> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "no catalogue is pending", "catalogue volume 3 was left open", "the merged catalogue does
    /// not reproduce the server's world hash" and alike.
    std::string message() const;
    friend bool operator==(const CatalogueMergeError&, const CatalogueMergeError&) = default;
};

/// A repair patch refused as a whole.
struct GeometryPatchError {
    struct Body {
        quarn_protocol::BaselineError error;
        friend bool operator==(const Body&, const Body&) = default;
    };
    struct UnknownVolume {
        quarn_core::VolumeId volume;
        friend bool operator==(const UnknownVolume&, const UnknownVolume&) = default;
    };
    struct BrickCells {
        std::size_t cells = 0;
        friend bool operator==(const BrickCells&, const BrickCells&) = default;
    };
    struct Digest {
        friend bool operator==(const Digest&, const Digest&) = default;
    };
    struct BrickInsert {
        quarn_core::VolumeId volume;
        quarn_voxel::VolumeError error;
        friend bool operator==(const BrickInsert&, const BrickInsert&) = default;
    };

    std::variant<Body, UnknownVolume, BrickCells, Digest, BrickInsert> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "repair patch names volume 9 the replica does not hold", "repair brick has 3 cells",
    /// "digest in geometry patch", "repair brick insert into 2 failed: ..." and the body check's text.
    std::string message() const;
    friend bool operator==(const GeometryPatchError&, const GeometryPatchError&) = default;
};

} // namespace quarn_replica
