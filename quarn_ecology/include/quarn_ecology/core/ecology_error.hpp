#pragma once
// The one error of the showcase ecology: a u16 tag with a u16 payload.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quarn_ecology::core {

enum class EcologyErrorKind : std::uint16_t {
    Capacity = 0,
    /// Payload: the schema found.
    Version = 1,
    /// Raised by no ecology operation; kept so that the tag numbers stay fixed.
    Encoding = 2,
    BadInterval = 3,
    /// Payload: the species version found.
    SpeciesVersion = 4,
    BadSpeciesDefinition = 5,
};

struct EcologyError {
    EcologyErrorKind kind = EcologyErrorKind::Capacity;
    /// The schema of `Version` and the version of `SpeciesVersion`; 0 for every other kind.
    std::uint16_t payload = 0;

    static constexpr EcologyError capacity() { return {EcologyErrorKind::Capacity, 0}; }
    static constexpr EcologyError version(std::uint16_t found) { return {EcologyErrorKind::Version, found}; }
    static constexpr EcologyError bad_interval() { return {EcologyErrorKind::BadInterval, 0}; }
    static constexpr EcologyError species_version(std::uint16_t found) {
        return {EcologyErrorKind::SpeciesVersion, found};
    }
    static constexpr EcologyError bad_species_definition() { return {EcologyErrorKind::BadSpeciesDefinition, 0}; }

    /// The debug form: the variant name, with the payload in parentheses for `Version` and
    /// `SpeciesVersion` ("Version(9)").
    std::string message() const;
    friend constexpr bool operator==(const EcologyError&, const EcologyError&) = default;
};

inline std::string to_string(const EcologyError& e) { return e.message(); }

} // namespace quarn_ecology::core

template <>
struct fmt::formatter<quarn_ecology::core::EcologyError> : fmt::formatter<std::string> {
    auto format(const quarn_ecology::core::EcologyError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.message(), ctx);
    }
};
