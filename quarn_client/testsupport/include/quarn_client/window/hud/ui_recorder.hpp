#pragma once
// A sink that records what a laid-out tree draws, in absolute logical pixels, with a fixed-width
// text measure (half the font size per character, one font size per line) and clicks injected by
// button label. Tests and benchmarks check widgets against it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

struct RecordedFill {
    Rect rect;
    Rgba color;
};

struct RecordedImage {
    Rect rect;
    TextureHandle texture;
    Rgba tint;
};

struct RecordedText {
    Rect rect;
    std::string text;
    float size = 0;
    Rgba color;
};

struct RecordedButton {
    Rect rect;
    std::string label;
    bool clicked = false;
};

/// A clip (a scroll area is one too) and what was drawn inside it: indexes [begin, end) of each list.
struct RecordedClip {
    Rect rect;
    std::size_t fills_begin = 0, fills_end = 0;
    std::size_t images_begin = 0, images_end = 0;
    std::size_t texts_begin = 0, texts_end = 0;
    std::size_t buttons_begin = 0, buttons_end = 0;
};

class UiRecorder final : public UiSink {
public:
    Vec2 measure_text(std::string_view text, float size) const override;
    void fill(const Rect& rect, Rgba color) override;
    void image(const Rect& rect, TextureHandle texture, Rgba tint) override;
    void text(const Rect& rect, std::string_view text, float size, Rgba color) override;
    bool button(const Rect& rect, std::string_view label, float size, std::uint32_t id) override;
    float begin_scroll(const Rect& rect, std::uint32_t id, float content_height) override;
    void end_scroll() override;
    void begin_clip(const Rect& rect) override;
    void end_clip() override;

    /// The next emitted button with this label reports a click.
    void click(std::string label) { m_clicks.insert(std::move(label)); }
    /// Of the buttons with this label emitted from now on, the one after `skip` others reports a
    /// click (for rows that repeat a label, such as "-" and "+").
    void click_nth(std::string label, std::size_t skip) { m_nth_clicks.emplace_back(std::move(label), skip); }
    /// Forgets everything recorded.
    void clear();

    std::vector<RecordedFill> fills;
    std::vector<RecordedImage> images;
    std::vector<RecordedText> texts;
    std::vector<RecordedButton> buttons;
    std::vector<Rect> scroll_areas;
    /// The content height of each scroll area, in the same order.
    std::vector<float> scroll_content_heights;
    /// Every clip and scroll area in the order it was opened.
    std::vector<RecordedClip> clips;
    /// The scroll offset every scroll area reports, unless `scroll_offsets` has one for its id.
    float scroll_offset = 0;
    /// Scroll offsets by scroll area name (as given to `UiLayout::scroll`).
    std::map<std::string, float, std::less<>> scroll_offsets;

private:
    std::set<std::string, std::less<>> m_clicks;
    std::vector<std::pair<std::string, std::size_t>> m_nth_clicks;
    std::vector<std::size_t> m_open_clips;
};

} // namespace quarn_client::window::hud
