#pragma once
// The one error of the showcase ecology: a u16 tag, and a u16 payload for the two cases that carry one.

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

namespace quarn_ecology::core {

struct EcologyError {
    struct Capacity {
        friend constexpr bool operator==(const Capacity&, const Capacity&) = default;
    };
    struct Version {
        std::uint16_t schema = 0; ///< the schema found
        friend constexpr bool operator==(const Version&, const Version&) = default;
    };
    /// Raised by no ecology operation; kept so that the tag numbers stay fixed.
    struct Encoding {
        friend constexpr bool operator==(const Encoding&, const Encoding&) = default;
    };
    struct BadInterval {
        friend constexpr bool operator==(const BadInterval&, const BadInterval&) = default;
    };
    struct SpeciesVersion {
        std::uint16_t version = 0; ///< the species version found
        friend constexpr bool operator==(const SpeciesVersion&, const SpeciesVersion&) = default;
    };
    struct BadSpeciesDefinition {
        friend constexpr bool operator==(const BadSpeciesDefinition&, const BadSpeciesDefinition&) = default;
    };

    /// The variant index is the tag.
    std::variant<Capacity, Version, Encoding, BadInterval, SpeciesVersion, BadSpeciesDefinition> value;

    static constexpr EcologyError capacity() { return {Capacity{}}; }
    static constexpr EcologyError version(std::uint16_t found) { return {Version{found}}; }
    static constexpr EcologyError encoding() { return {Encoding{}}; }
    static constexpr EcologyError bad_interval() { return {BadInterval{}}; }
    static constexpr EcologyError species_version(std::uint16_t found) { return {SpeciesVersion{found}}; }
    static constexpr EcologyError bad_species_definition() { return {BadSpeciesDefinition{}}; }

    template <typename T>
    constexpr bool is() const {
        return std::holds_alternative<T>(value);
    }
    constexpr std::uint16_t tag() const { return static_cast<std::uint16_t>(value.index()); }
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
