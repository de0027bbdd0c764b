/*
 * Checks the translation between GLFW key numbers and the client's key codes in both directions.
 * The first test walks the whole table and so covers rows added later, while the second pins
 * chosen keys by hand, which would catch two rows swapped consistently. Neither needs GLFW started
 * or a display.
 */
#include <quarn_client/window/platform/glfw_keys.hpp>

#include <set>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

namespace quarn_client::window {
namespace {

TEST(GlfwKeys, EveryPairOfTheTableMapsBothWaysAndEachSideIsUnique) {
    std::set<int> keys;
    std::set<KeyCode> codes;
    for (const auto& [key, code] : glfw_key_table()) {
        // The insert reports false for a value already in the set, so a repeated key or code fails
        // at its second row and is named there.
        EXPECT_TRUE(keys.insert(key).second) << "GLFW key " << key << " twice";
        EXPECT_TRUE(codes.insert(code).second) << key_code_name(code) << " twice";
        // Unidentified is the answer for keys without a code, so no row may claim it.
        EXPECT_NE(code, KeyCode::Unidentified);
        EXPECT_EQ(key_code_from_glfw(key), code) << key;
        EXPECT_EQ(glfw_key_from_code(code), key) << key_code_name(code);
    }
    // Every key that can be bound can be pressed.
    for (const auto& bindable : BINDABLE_KEYS)
        EXPECT_TRUE(glfw_key_from_code(bindable.code).has_value()) << bindable.name;
}

TEST(GlfwKeys, KeysByPositionIncludingRightHandModifiersAndUnbindableKeys) {
    struct Case {
        int glfw;
        KeyCode code;
    };
    const Case cases[] = {
        {GLFW_KEY_W, KeyCode::KeyW},
        {GLFW_KEY_0, KeyCode::Digit0},
        {GLFW_KEY_GRAVE_ACCENT, KeyCode::Backquote},
        {GLFW_KEY_APOSTROPHE, KeyCode::Quote},
        {GLFW_KEY_LEFT_CONTROL, KeyCode::ControlLeft},
        {GLFW_KEY_RIGHT_CONTROL, KeyCode::ControlRight},
        {GLFW_KEY_RIGHT_SHIFT, KeyCode::ShiftRight},
        {GLFW_KEY_RIGHT_ALT, KeyCode::AltRight},
        {GLFW_KEY_RIGHT_SUPER, KeyCode::MetaRight},
        {GLFW_KEY_ESCAPE, KeyCode::Escape},
        {GLFW_KEY_KP_ENTER, KeyCode::NumpadEnter},
        {GLFW_KEY_KP_7, KeyCode::Numpad7},
        {GLFW_KEY_F25, KeyCode::F25},
        {GLFW_KEY_WORLD_1, KeyCode::IntlBackslash},
        {GLFW_KEY_MENU, KeyCode::ContextMenu},
        {GLFW_KEY_PRINT_SCREEN, KeyCode::PrintScreen},
        {GLFW_KEY_UNKNOWN, KeyCode::Unidentified},
        {GLFW_KEY_WORLD_2, KeyCode::Unidentified},
    };
    for (const Case& c : cases)
        EXPECT_EQ(key_code_from_glfw(c.glfw), c.code) << c.glfw;
    // Being known and being bindable are separate: these three have GLFW keys in the table, yet
    // must be refused as bindings.
    for (KeyCode unbindable : {KeyCode::Escape, KeyCode::ControlRight, KeyCode::NumpadEnter})
        EXPECT_FALSE(is_bindable(unbindable));
    EXPECT_EQ(glfw_key_from_code(KeyCode::F35), std::nullopt);  // past GLFW's F25
}

} // namespace
} // namespace quarn_client::window
