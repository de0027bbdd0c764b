#pragma once
// The indented JSON writer of the run report: one member or element per line, two spaces per
// level, "[]" and "{}" for empty containers, shortest round-trip floats, non-finite floats as null.
// The report is built in memory, so no writer fails.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/progression_records.hpp>

namespace quarn_client::net {

/// One open JSON object: "{" is written on construction, members follow one per line at
/// `level + 1`, and `json_close_object` writes the closing brace at `level`.
struct JsonObjectWriter {
    JsonObjectWriter(std::string& out, unsigned level);

    std::string& out;
    unsigned level;
    bool has_members = false;
};

/// Writes the separator, line break, indentation, key and ": " of the next member.
void json_begin_member(JsonObjectWriter& obj, std::string_view key);
void json_close_object(JsonObjectWriter& obj);

void json_indent(std::string& out, unsigned level);
void json_append_u64(std::string& out, std::uint64_t value);
/// Shortest text that reads back as the same value; null when not finite.
void json_append_f64(std::string& out, double value);
void json_append_f32(std::string& out, float value);

void json_field_u64(JsonObjectWriter& obj, std::string_view key, std::uint64_t value);
void json_field_u32(JsonObjectWriter& obj, std::string_view key, std::uint32_t value);
void json_field_u16(JsonObjectWriter& obj, std::string_view key, std::uint16_t value);
void json_field_bool(JsonObjectWriter& obj, std::string_view key, bool value);
void json_field_f64(JsonObjectWriter& obj, std::string_view key, double value);
void json_field_f32(JsonObjectWriter& obj, std::string_view key, float value);
void json_field_vec3(JsonObjectWriter& obj, std::string_view key, const std::array<double, 3>& v);
void json_field_vec3_f32(JsonObjectWriter& obj, std::string_view key,
                         const std::array<float, 3>& v);
void json_field_text(JsonObjectWriter& obj, std::string_view key, std::string_view text);
void json_field_text_list(JsonObjectWriter& obj, std::string_view key,
                          const std::vector<std::string>& texts);
void json_field_outcome(JsonObjectWriter& obj, std::string_view key,
                        const quarn_protocol::ProgressionOutcome& outcome);
void json_field_inventory(JsonObjectWriter& obj, std::string_view key,
                          const std::vector<quarn_protocol::InventoryStack>& inventory);
void json_field_progression_responses(
    JsonObjectWriter& obj, std::string_view key,
    const std::vector<quarn_protocol::ProgressionResponse>& responses);
void json_field_admin_statuses(JsonObjectWriter& obj, std::string_view key,
                               const std::vector<quarn_protocol::AdminStatus>& statuses);

/// A list of records, each written as an object by `write_members(JsonObjectWriter&, const T&)`.
template <class T, class F>
void json_field_record_list(JsonObjectWriter& obj, std::string_view key,
                            const std::vector<T>& records, F&& write_members) {
    json_begin_member(obj, key);
    obj.out.push_back('[');
    const unsigned element_level = obj.level + 2;
    bool first = true;
    for (const T& record : records) {
        obj.out.append(first ? "\n" : ",\n");
        first = false;
        json_indent(obj.out, element_level);
        JsonObjectWriter element(obj.out, element_level);
        write_members(element, record);
        json_close_object(element);
    }
    if (!first) {
        obj.out.push_back('\n');
        json_indent(obj.out, obj.level + 1);
    }
    obj.out.push_back(']');
}

/// The reason's name as the report writes it ("UnknownRecipe").
std::string_view progression_rejection_name(quarn_protocol::ProgressionRejection reason);

} // namespace quarn_client::net
