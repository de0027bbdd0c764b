// Any bytes as a vegetation frame, as the server sends it (up to 4 MiB): a frame is refused with
// a text, or decodes within its limits, and the cover field it carries is decoded and sampled as
// the client draws it.

#include <cstdint>
#include <cstdlib>
#include <span>

#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

#include "sample_extremes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_ecology;
    auto visual = living::decode_vegetation_visual(std::span(data, size));
    if (!visual) {
        (void)visual.error().message();
        return 0;
    }
    if (size > living::kVisualByteLimit || visual->species.size() > living::kVisualMaxSpecies ||
        visual->organisms.size() > living::kVisualMaxOrganisms ||
        visual->cover_species.size() > living::kVisualMaxCoverSpecies ||
        visual->disturbed.size() > living::kVisualMaxDisturbed)
        std::abort();
    for (const auto& organism : visual->organisms)
        if (organism.cells.size() > living::kVisualMaxOrganismCells)
            std::abort();
    auto field = cover::decode_cover_field(visual->cover_field);
    if (!field) {
        (void)cover::to_string(field.error());
        return 0;
    }
    sample_cover_field_extremes(*field);
    return 0;
}
