#pragma once
// The first rule a saved column-water state breaks, in the order the canonical check tests them.

#include <cstdint>
#include <string>

namespace quarn_protocol {

enum class ColumnWaterStateError : std::uint8_t {
    Version,         ///< "version"
    SequenceOrRate,  ///< "sequence or rate"
    ColumnWidth,     ///< "column width"
    HeightRange,     ///< "height range"
    TooManyRegions,  ///< "too many regions"
    RegionOrder,     ///< "regions not strictly ordered"
    EmptyRegion,     ///< "empty region"
    TooManySpans,    ///< "too many spans"
    SpanRecord,      ///< "span record"
    SourceList,      ///< "source list"
    DischargeList,   ///< "discharge list"
};

/// "invalid canonical column water state: " and the rule ("version", "span record", ...).
std::string message(ColumnWaterStateError error);

} // namespace quarn_protocol
