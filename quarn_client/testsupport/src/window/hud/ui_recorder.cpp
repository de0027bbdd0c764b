/*
 * Appends each draw call to a list and answers the layout with computed text sizes, injected
 * clicks and preset scroll offsets. A clip is a range of indexes into those lists: opening it
 * notes their lengths, closing it notes them again, so an outer clip also covers what inner ones
 * drew. Opens and closes must pair up, as a close ends the innermost open clip.
 */
#include <quarn_client/window/hud/ui_recorder.hpp>

#include <algorithm>

namespace quarn_client::window::hud {

// "ab\ncde" at size 10 measures 15 by 20: three characters at 5 each, two lines. Empty text is
// still one line high.
Vec2 UiRecorder::measure_text(std::string_view text, float size) const {
    std::size_t widest = 0, lines = 1;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        widest = std::max(widest, scalar_count(text.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos)
            break;
        ++lines;
        start = end + 1;
    }
    return {static_cast<float>(widest) * size * 0.5f, static_cast<float>(lines) * size};
}

void UiRecorder::fill(const Rect& rect, Rgba color) { fills.push_back({rect, color}); }

void UiRecorder::image(const Rect& rect, TextureHandle texture, Rgba tint) { images.push_back({rect, texture, tint}); }

void UiRecorder::text(const Rect& rect, std::string_view text, float size, Rgba color) {
    texts.push_back({rect, std::string(text), size, color});
}

bool UiRecorder::button(const Rect& rect, std::string_view label, float, std::uint32_t) {
    auto it = m_clicks.find(label);
    bool clicked = it != m_clicks.end();
    if (clicked)
        m_clicks.erase(it);
    // With a skip of 2, the first two matching buttons count it down to 0 and the third is
    // clicked. Erasing moves the next entry into slot i, so i stays put.
    for (std::size_t i = 0; i < m_nth_clicks.size();) {
        auto& [wanted, skip] = m_nth_clicks[i];
        if (wanted == label && skip == 0) {
            clicked = true;
            m_nth_clicks.erase(m_nth_clicks.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (wanted == label)
            --skip;
        ++i;
    }
    buttons.push_back({rect, std::string(label), clicked});
    return clicked;
}

float UiRecorder::begin_scroll(const Rect& rect, std::uint32_t id, float content_height) {
    scroll_areas.push_back(rect);
    scroll_content_heights.push_back(content_height);
    begin_clip(rect);
    // The sink receives only the id, so each name is hashed to find its match.
    for (const auto& [name, offset] : scroll_offsets)
        if (UiLayout::hash_id(name) == id)
            return offset;
    return scroll_offset;
}

void UiRecorder::end_scroll() { end_clip(); }

void UiRecorder::begin_clip(const Rect& rect) {
    // An index stays valid when a nested clip makes the vector reallocate.
    m_open_clips.push_back(clips.size());
    clips.push_back({rect, fills.size(), 0, images.size(), 0, texts.size(), 0, buttons.size(), 0});
}

void UiRecorder::end_clip() {
    RecordedClip& c = clips[m_open_clips.back()];
    m_open_clips.pop_back();
    c.fills_end = fills.size();
    c.images_end = images.size();
    c.texts_end = texts.size();
    c.buttons_end = buttons.size();
}

// Pending clicks and scroll offsets are kept. Call it with no clip open, since the open ones are
// forgotten too.
void UiRecorder::clear() {
    fills.clear();
    images.clear();
    texts.clear();
    buttons.clear();
    scroll_areas.clear();
    scroll_content_heights.clear();
    clips.clear();
    m_open_clips.clear();
}

} // namespace quarn_client::window::hud
