#pragma once
// The example's sound files and their rules: the catalogue the client's audio plays from. Building
// it touches the file system only to find the audio folder and to test which footstep, brush and
// breathing files exist; every other path is composed without a check, and a missing file shows
// up later as a sound the audio workers skip.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_client/audio/audio_catalogue.hpp>
#include <quarn_voxel/cell.hpp>

namespace brimlet::audio_catalogue {

using quarn_client::audio::AudioCatalogue;
using quarn_client::audio::SoundCueTable;

/// One entry of the footstep surface table.
struct FootstepSurfaceSpec {
    std::string_view name;
    std::span<const quarn_voxel::MaterialId> materials;
    std::optional<std::string_view> stem; ///< overrides the name for the file names
    float gain = 1.0f;
    float pitch = 1.0f;
};

/// The audio folder: assets/audio beside the executable when that folder exists, else the folder
/// fixed at build time (taken without a check). Without an executable path, /proc/self/exe.
std::filesystem::path audio_root(const std::optional<std::filesystem::path>& executable = std::nullopt);
/// The audio folder fixed at build time.
std::filesystem::path fallback_audio_root();

/// The whole catalogue under audio_root(executable).
AudioCatalogue audio_catalogue(const std::optional<std::filesystem::path>& executable = std::nullopt);

/// The nine footstep surfaces, in table order.
std::span<const FootstepSurfaceSpec> footstep_surface_specs();
/// The walk and run files of one surface; each only when it exists as a file.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> footstep_files(
    const FootstepSurfaceSpec& spec, const std::filesystem::path& root);
/// The event sounds under `root`, composed without a check.
SoundCueTable sound_cue_table(const std::filesystem::path& root);

/// The material followed by the ids of its variants, in variant order.
std::vector<quarn_voxel::MaterialId> material_family(quarn_voxel::MaterialId material);
/// The families of the materials, one after another.
std::vector<quarn_voxel::MaterialId> material_families(std::span<const quarn_voxel::MaterialId> materials);

} // namespace brimlet::audio_catalogue
