/*
 * Builds indented JSON by appending straight to a caller's string, with no document tree in
 * between. A JsonObjectWriter ties that string to a nesting level and remembers whether a member
 * was written. Each field function first has json_begin_member write the separator, indent and
 * key, then appends its value, so calls must follow the wanted output order. json_close_object
 * ends the object, and a nested object must be closed before its parent gets another member.
 */
#include <quarn_client/net/summary_json.hpp>

#include <charconv>
#include <cmath>

#include <quarn_core/json_string.hpp>

namespace quarn_client::net {

namespace {

template <class T>
void append_number(std::string& out, T value) {
    // The shortest form that reads back to the same value takes at most 24 characters for a double
    // and 20 for a 64-bit integer, so 64 bytes hold each type used here. to_chars also ignores the
    // locale, which keeps the decimal point a dot.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

template <class T>
void append_vec3(JsonObjectWriter& obj, std::string_view key, const std::array<T, 3>& v) {
    json_begin_member(obj, key);
    obj.out.push_back('[');
    for (std::size_t i = 0; i < 3; ++i) {
        // The separator goes before each element, so none trails the last one. Elements sit two
        // levels below the object's own indent and the closing bracket one: in a level 0 object
        // that is 4 and 2 spaces.
        obj.out.append(i == 0 ? "\n" : ",\n");
        json_indent(obj.out, obj.level + 2);
        // Floats keep their own type: 0.1f prints as 0.1, while widened to double it would print
        // as 0.10000000149011612.
        if constexpr (std::is_same_v<T, float>)
            json_append_f32(obj.out, v[i]);
        else
            json_append_f64(obj.out, v[i]);
    }
    obj.out.push_back('\n');
    json_indent(obj.out, obj.level + 1);
    obj.out.push_back(']');
}

} // namespace

// Writes the opening brace at the current end of the string, so for a nested object the key must
// already be there. The string is held by reference and has to outlive the writer.
JsonObjectWriter::JsonObjectWriter(std::string& out_, unsigned level_) : out(out_), level(level_) {
    out.push_back('{');
}

void json_indent(std::string& out, unsigned level) { out.append(std::size_t{level} * 2, ' '); }

// Leaves the output right after the colon, so the caller must append exactly one value next. The
// comma is written ahead of each later member, which is why no member needs to know whether it is
// the last.
void json_begin_member(JsonObjectWriter& obj, std::string_view key) {
    obj.out.append(obj.has_members ? ",\n" : "\n");
    obj.has_members = true;
    json_indent(obj.out, obj.level + 1);
    quarn_core::append_json_string(obj.out, key);
    obj.out.append(": ");
}

void json_close_object(JsonObjectWriter& obj) {
    // An object without members closes on the same line as {}, with no line break or indent
    // between the braces.
    if (obj.has_members) {
        obj.out.push_back('\n');
        json_indent(obj.out, obj.level);
    }
    obj.out.push_back('}');
}

void json_append_u64(std::string& out, std::uint64_t value) { append_number(out, value); }

void json_append_f64(std::string& out, double value) {
    // JSON has no spelling for NaN or infinity, and to_chars would write them as bare words that a
    // parser rejects.
    if (!std::isfinite(value))
        out.append("null");
    else
        append_number(out, value);
}

void json_append_f32(std::string& out, float value) {
    if (!std::isfinite(value))
        out.append("null");
    else
        append_number(out, value);
}

void json_field_u64(JsonObjectWriter& obj, std::string_view key, std::uint64_t value) {
    json_begin_member(obj, key);
    json_append_u64(obj.out, value);
}

// Widening to 64 bits leaves the digits unchanged, so the narrower integer fields share one path.
void json_field_u32(JsonObjectWriter& obj, std::string_view key, std::uint32_t value) {
    json_field_u64(obj, key, value);
}

void json_field_u16(JsonObjectWriter& obj, std::string_view key, std::uint16_t value) {
    json_field_u64(obj, key, value);
}

void json_field_bool(JsonObjectWriter& obj, std::string_view key, bool value) {
    json_begin_member(obj, key);
    obj.out.append(value ? "true" : "false");
}

void json_field_f64(JsonObjectWriter& obj, std::string_view key, double value) {
    json_begin_member(obj, key);
    json_append_f64(obj.out, value);
}

void json_field_f32(JsonObjectWriter& obj, std::string_view key, float value) {
    json_begin_member(obj, key);
    json_append_f32(obj.out, value);
}

void json_field_vec3(JsonObjectWriter& obj, std::string_view key, const std::array<double, 3>& v) {
    append_vec3(obj, key, v);
}

void json_field_vec3_f32(JsonObjectWriter& obj, std::string_view key,
                         const std::array<float, 3>& v) {
    append_vec3(obj, key, v);
}

void json_field_text(JsonObjectWriter& obj, std::string_view key, std::string_view text) {
    json_begin_member(obj, key);
    quarn_core::append_json_string(obj.out, text);
}

void json_field_text_list(JsonObjectWriter& obj, std::string_view key,
                          const std::vector<std::string>& texts) {
    json_begin_member(obj, key);
    obj.out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        obj.out.append(i == 0 ? "\n" : ",\n");
        json_indent(obj.out, obj.level + 2);
        quarn_core::append_json_string(obj.out, texts[i]);
    }
    // An empty list becomes [] on one line; the break and indent belong only after at least one
    // element.
    if (!texts.empty()) {
        obj.out.push_back('\n');
        json_indent(obj.out, obj.level + 1);
    }
    obj.out.push_back(']');
}

std::string_view progression_rejection_name(quarn_protocol::ProgressionRejection reason) {
    using R = quarn_protocol::ProgressionRejection;
    // The names are output text, so renaming an enumerator does not have to change what readers of
    // the summary see. Without a default label, compilers can warn when a new enumerator is left
    // out.
    switch (reason) {
    case R::CatalogVersion: return "CatalogVersion";
    case R::InventoryRevision: return "InventoryRevision";
    case R::UnknownRecipe: return "UnknownRecipe";
    case R::ZeroBatch: return "ZeroBatch";
    case R::InsufficientItems: return "InsufficientItems";
    case R::Overflow: return "Overflow";
    case R::Unavailable: return "Unavailable";
    case R::RetryableCapacity: return "RetryableCapacity";
    }
    // Reached when the value matches none of the cases, which an enum can hold after a cast.
    return "Unavailable";
}

void json_field_outcome(JsonObjectWriter& obj, std::string_view key,
                        const quarn_protocol::ProgressionOutcome& outcome) {
    using O = quarn_protocol::ProgressionOutcome;
    // The first two outcomes become plain strings, while a rejection becomes an object holding its
    // reason, such as {"Rejected": "ZeroBatch"}. A reader must therefore accept both shapes under
    // the same key.
    if (std::holds_alternative<O::Inventory>(outcome.value)) {
        json_field_text(obj, key, "Inventory");
    } else if (std::holds_alternative<O::Crafted>(outcome.value)) {
        json_field_text(obj, key, "Crafted");
    } else {
        json_begin_member(obj, key);
        // One level deeper than the parent, so its closing brace lines up with the key that opened
        // it. A further outcome type would need its own branch above, since std::get throws for
        // anything but Rejected.
        JsonObjectWriter rejected(obj.out, obj.level + 1);
        json_field_text(rejected, "Rejected",
                        progression_rejection_name(std::get<O::Rejected>(outcome.value).reason));
        json_close_object(rejected);
    }
}

void json_field_inventory(JsonObjectWriter& obj, std::string_view key,
                          const std::vector<quarn_protocol::InventoryStack>& inventory) {
    json_field_record_list(obj, key, inventory,
                           [](JsonObjectWriter& e, const quarn_protocol::InventoryStack& s) {
                               json_field_u16(e, "item_id", s.item_id);
                               json_field_u32(e, "count", s.count);
                           });
}

void json_field_progression_responses(
    JsonObjectWriter& obj, std::string_view key,
    const std::vector<quarn_protocol::ProgressionResponse>& responses) {
    json_field_record_list(obj, key, responses,
                           [](JsonObjectWriter& e, const quarn_protocol::ProgressionResponse& r) {
                               json_field_u64(e, "request_id", r.request_id);
                               json_field_u32(e, "catalog_version", r.catalog_version);
                               json_field_u64(e, "inventory_revision", r.inventory_revision);
                               // These nested values go through the record's own writer e, not the
                               // outer obj, so that separators and indent follow the record.
                               json_field_outcome(e, "outcome", r.outcome);
                               json_field_inventory(e, "inventory", r.inventory);
                           });
}

void json_field_admin_statuses(JsonObjectWriter& obj, std::string_view key,
                               const std::vector<quarn_protocol::AdminStatus>& statuses) {
    json_field_record_list(obj, key, statuses,
                           [](JsonObjectWriter& e, const quarn_protocol::AdminStatus& s) {
                               json_field_u64(e, "request_id", s.request_id);
                               json_field_bool(e, "accepted", s.accepted);
                               json_field_text(e, "message", s.message);
                           });
}

} // namespace quarn_client::net
