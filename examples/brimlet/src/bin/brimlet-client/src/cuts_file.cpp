/*
 * Reads a JSON list of scripted cuts from a file of limited size. load_cuts_file calls
 * read_cuts_file, which fetches the bytes, tests them for UTF-8 and has CutsReader parse them by
 * recursive descent into CutFileEntry values; these are then reduced to CutSpec. The reading
 * methods return false on failure, with the error text recorded in the reader, and their callers
 * pass the failure up. The first error therefore ends the parse, and no partial list is returned.
 */
#include <brimlet_client/cuts_file.hpp>

#include <brimlet/bounded_file.hpp>

#include <cstdio>

#include <fmt/format.h>

#include <quarn_core/utf8.hpp>

#include "json_reader.hpp"

namespace brimlet_client {
namespace {

// The cuts document: an array of entries, each an object or an array of its values.
class CutsReader : public JsonReader {
public:
    using JsonReader::JsonReader;

    // Only white space may follow the closing bracket: "[] x" is refused with "trailing
    // characters". After a failure the entries read so far are dropped.
    std::expected<std::vector<CutFileEntry>, CutsFileError> document() {
        std::vector<CutFileEntry> entries;
        if (!read_document(entries))
            return refusal();
        auto c = ws();
        if (c) {
            peek_error("trailing characters");
            return refusal();
        }
        return entries;
    }

private:
    // render() gives the recorded error as text, so this is called only after a step has failed.
    std::unexpected<CutsFileError> refusal() const { return std::unexpected(CutsFileError{CutsFileError::Json{render()}}); }

    // The bounds are -2^55 and 2^55 - 1, as the message spells out. They leave room for the cell's
    // centre in 1/256 cells, the unit of ScriptedAction: (2^55 - 1) * 256 + 128 is 2^63 - 128,
    // which still fits a signed 64-bit value.
    bool read_coord(std::int64_t& out) {
        return read_i64(out, kMinCutCell, kMaxCutCell,
                        "a cell coordinate from -36028797018963968 to 36028797018963967");
    }

    bool read_radius(std::int64_t& out) {
        return read_i64(out, 0, kMaxCutRadius, "a radius of 0 to 256 cells");
    }

    bool read_cell(std::array<std::int64_t, 3>& cell) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c != '[')
            return invalid_type_here("an array of length 3");
        if (!enter())
            return false;
        eat();
        bool first = true;
        bool ok = true;
        // k is the number of coordinates already read, so [1,2] fails at k = 2 with "invalid
        // length 2". A fourth element is not read here but left for end_seq.
        for (std::size_t k = 0; k < 3 && ok; ++k) {
            bool more = false;
            ok = has_next_element(first, more);
            if (ok && !more)
                ok = custom(fmt::format("invalid length {}, expected an array of length 3", k));
            if (ok)
                ok = read_coord(cell[k]);
        }
        // Runs after a failed element too, so that it matches enter().
        leave();
        return finish_after(ok, &JsonReader::end_seq);
    }

    // Shared by both spellings of a target. An unknown name leaves out unchanged.
    bool variant_name(std::string_view name, CutTarget& out) {
        if (name == "terrain") {
            out = CutTarget::Terrain;
            return true;
        }
        if (name == "body") {
            out = CutTarget::Body;
            return true;
        }
        custom(fmt::format("unknown variant `{}`, expected `terrain` or `body`", name));
        return fix();
    }

    // Takes either a string such as "body" or the object form {"body": null}. The object has
    // exactly one member: its key names the variant and its value must be null.
    bool read_target(CutTarget& out) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c == '"') {
            eat();
            std::string word;
            if (!string_body(word))
                return false;
            return variant_name(word, out);
        }
        if (*c != '{')
            return peek_error("expected value");
        if (!enter())
            return false;
        eat();
        auto k = ws();
        if (!k)
            return peek_error("EOF while parsing a value");
        if (*k != '"')
            return invalid_type_here("variant identifier");
        eat();
        std::string word;
        if (!string_body(word) || !variant_name(word, out) || !colon())
            return false;
        auto v = ws();
        if (!v)
            return peek_error("EOF while parsing a value");
        if (*v != 'n')
            return invalid_type_here("unit");
        eat();
        // The 'n' is already consumed, so only the rest of null is matched.
        if (!ident("ull"))
            return false;
        leave();
        auto end = ws();
        // An empty optional is unequal to '}', so the end of the input falls through to the last
        // error. A second member, as in {"body": null, "x": 1}, gives "expected value".
        if (end == '}') {
            eat();
            return true;
        }
        if (end)
            return error("expected value");
        return error("EOF while parsing an object");
    }

    bool read_entity(std::optional<std::uint64_t>& out) {
        // At the end of the input the comparison is false, and read_u64 is left to deal with it.
        if (ws() == 'n') {
            eat();
            out.reset();
            return ident("ull");
        }
        std::uint64_t v = 0;
        if (!read_u64(v))
            return false;
        out = v;
        return true;
    }

    // The positional form: tick, cell, radius, target, entity. The last two may be left off, but
    // only from the end, so an entity needs a target before it. Omitted ones keep the values e
    // came with.
    bool entry_from_array(CutFileEntry& e) {
        bool first = true, more = false;
        // index is the number of elements already read: [5] gives a tick, then fails at need(1)
        // with "invalid length 1".
        auto need = [&](std::size_t index) {
            if (!has_next_element(first, more))
                return false;
            if (!more)
                return custom(fmt::format(
                    "invalid length {}, expected struct CutFileEntry with 5 elements", index));
            return true;
        };
        if (!need(0) || !read_u64(e.tick) || !need(1) || !read_cell(e.cell) || !need(2) ||
            !read_radius(e.radius))
            return false;
        if (!has_next_element(first, more))
            return false;
        if (more) {
            if (!read_target(e.target))
                return false;
            if (!has_next_element(first, more))
                return false;
            if (more && !read_entity(e.entity))
                return false;
        }
        return true;
    }

    bool entry_from_object(CutFileEntry& e) {
        bool first = true;
        std::array<bool, 5> seen{};
        // The order is tied to the switch and the final loop below: the index selects the reader,
        // and the first three names are the required fields.
        static constexpr std::array<std::string_view, 5> kFields{"tick", "cell", "radius", "target", "entity"};
        std::string key;
        for (;;) {
            auto c = ws();
            if (!c)
                return peek_error("EOF while parsing an object");
            if (*c == '}')
                break;
            // A comma is taken only after a member. A '}' right behind it is a trailing comma, as
            // in {"tick":1,}, while a comma before the first member fails with "key must be a
            // string".
            if (*c == ',' && !first) {
                eat();
                c = ws();
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `}`");
            }
            if (!c)
                return peek_error("EOF while parsing a value");
            if (*c == '}')
                return peek_error("trailing comma");
            if (*c != '"')
                return peek_error("key must be a string");
            eat();
            if (!string_body(key))
                return false;
            std::size_t field = kFields.size();
            for (std::size_t f = 0; f < kFields.size(); ++f)
                if (key == kFields[f])
                    field = f;
            if (field == kFields.size()) {
                // Unknown members are skipped with their value and may repeat; only the known
                // fields are tested for duplicates.
                if (!colon() || !ignore_value())
                    return false;
                continue;
            }
            if (seen[field])
                return custom(fmt::format("duplicate field `{}`", kFields[field]));
            seen[field] = true;
            if (!colon())
                return false;
            bool ok = false;
            switch (field) {
            case 0: ok = read_u64(e.tick); break;
            case 1: ok = read_cell(e.cell); break;
            case 2: ok = read_radius(e.radius); break;
            case 3: ok = read_target(e.target); break;
            case 4: ok = read_entity(e.entity); break;
            }
            if (!ok)
                return false;
        }
        // Reports the first absent field in kFields order. Target and entity may be missing.
        for (std::size_t f = 0; f < 3; ++f)
            if (!seen[f])
                return custom(fmt::format("missing field `{}`", kFields[f]));
        return true;
    }

    // Chooses the form by the opening character; finish_after then gets the closer that matches
    // it.
    bool read_entry(CutFileEntry& e) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c == '[') {
            if (!enter())
                return false;
            eat();
            bool ok = entry_from_array(e);
            leave();
            return finish_after(ok, &JsonReader::end_seq);
        }
        if (*c == '{') {
            if (!enter())
                return false;
            eat();
            bool ok = entry_from_object(e);
            leave();
            return finish_after(ok, &JsonReader::end_map);
        }
        return invalid_type_here("struct CutFileEntry");
    }

    // An empty array is valid and gives no entries. An entry is added only once it has been read
    // in full.
    bool read_document(std::vector<CutFileEntry>& entries) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c != '[')
            return invalid_type_here("a sequence");
        if (!enter())
            return false;
        eat();
        bool first = true;
        bool ok = true;
        for (;;) {
            bool more = false;
            ok = has_next_element(first, more);
            if (!ok || !more)
                break;
            CutFileEntry e;
            ok = read_entry(e);
            if (!ok)
                break;
            entries.push_back(e);
        }
        leave();
        return finish_after(ok, &JsonReader::end_seq);
    }
};

} // namespace

// Each alternative of the variant needs an overload here, or std::visit does not compile.
std::string CutsFileError::message() const {
    struct Text {
        std::string operator()(const Read& e) const { return e.reason; }
        std::string operator()(const TooLarge& e) const { return fmt::format("file is larger than {} bytes", e.limit); }
        std::string operator()(const NotUtf8&) const { return "stream did not contain valid UTF-8"; }
        std::string operator()(const Json& e) const { return e.reason; }
    };
    return std::visit(Text{}, value);
}

// The result still holds each entry's entity, which read_cuts_file does not pass on.
std::expected<std::vector<CutFileEntry>, CutsFileError> parse_cuts_json(std::string_view text) {
    return CutsReader(text).document();
}

// Gives one cut per entry in the same order, without the entity.
std::vector<CutSpec> cuts_file_entries_to_cuts(const std::vector<CutFileEntry>& entries) {
    std::vector<CutSpec> cuts;
    cuts.reserve(entries.size());
    for (const auto& e : entries)
        cuts.push_back(CutSpec{e.tick, e.cell, e.radius, e.target});
    return cuts;
}

std::expected<std::vector<CutSpec>, CutsFileError> read_cuts_file(const std::filesystem::path& path) {
    auto bytes = brimlet::read_file_bounded(path, kCutsFileByteLimit);
    if (!bytes) {
        // A file over the limit has its own error because the message names the limit; other read
        // faults keep the detail text they came with.
        if (bytes.error().fault == brimlet::FileFault::TooLarge)
            return std::unexpected(CutsFileError{CutsFileError::TooLarge{kCutsFileByteLimit}});
        return std::unexpected(CutsFileError{CutsFileError::Read{std::move(bytes.error().detail)}});
    }
    const std::string text(bytes->begin(), bytes->end());
    if (!quarn_core::is_valid_utf8(text))
        return std::unexpected(CutsFileError{CutsFileError::NotUtf8{}});
    auto entries = parse_cuts_json(text);
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    return cuts_file_entries_to_cuts(*entries);
}

// A failure prints one line to stderr and gives an empty list, the same result as a file holding
// []. Use read_cuts_file where the two must be told apart.
std::vector<CutSpec> load_cuts_file(const std::filesystem::path& path) {
    auto cuts = read_cuts_file(path);
    if (cuts)
        return std::move(*cuts);
    std::string line = fmt::format("brimlet-client: --cuts-file {}: {}\n", path.string(), cuts.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
}

} // namespace brimlet_client
