#pragma once
// The HUD's box-model layout: widgets describe themselves each frame as nested containers
// (alignment, padding, filled boxes, stacks, lists, constrained boxes, scroll areas, fixed boxes)
// around texts, images and buttons. The tree is measured and arranged in logical pixels, then
// emitted to a sink: the immediate-mode toolkit in the window, a recorder in tests.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_client::window::hud {

inline constexpr float kUnbounded = std::numeric_limits<float>::infinity();

struct Vec2 {
    float x = 0;
    float y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

/// A rectangle by its top-left corner and size, in logical pixels, y downwards.
struct Rect {
    Vec2 min;
    Vec2 size;
    float right() const { return min.x + size.x; }
    float bottom() const { return min.y + size.y; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// 8-bit RGBA, sRGB-encoded colour channels.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

/// Where a child sits in the area around it: x and y in 0..1 (0 left or top, 1 right or bottom).
struct Alignment {
    float x = 0;
    float y = 0;
};

struct Insets {
    float left = 0, right = 0, top = 0, bottom = 0;
    static constexpr Insets all(float v) { return {v, v, v, v}; }
    static constexpr Insets symmetric(float horizontal, float vertical) {
        return {horizontal, horizontal, vertical, vertical};
    }
};

/// A texture registered with the toolkit; 0 is no texture.
struct TextureHandle {
    std::uint32_t id = 0;
    friend bool operator==(const TextureHandle&, const TextureHandle&) = default;
};

enum class Axis : std::uint8_t { Horizontal, Vertical };
/// How a button looks: the toolkit's plain button, or the menus' button with its wider padding
/// and state colours.
enum class ButtonStyle : std::uint8_t { Plain, Menu };
enum class CrossAlign : std::uint8_t { Start, Center, End };

/// Size limits a container gives its child.
struct Constraints {
    Vec2 min;
    Vec2 max{kUnbounded, kUnbounded};
};

/// Where a laid-out tree goes. Texts are measured by the sink, since only it knows the font.
class UiSink {
public:
    virtual ~UiSink() = default;
    /// The size of a text at a font size (logical pixels).
    virtual Vec2 measure_text(std::string_view text, float size) const = 0;
    virtual void fill(const Rect& rect, Rgba color) = 0;
    virtual void image(const Rect& rect, TextureHandle texture, Rgba tint) = 0;
    virtual void text(const Rect& rect, std::string_view text, float size, Rgba color) = 0;
    /// Draws the standard button; true when it was clicked in this frame.
    virtual bool button(const Rect& rect, std::string_view label, float size, std::uint32_t id) = 0;
    /// Draws a menu button; a sink without a look of its own draws the standard button.
    virtual bool menu_button(const Rect& rect, std::string_view label, float size, std::uint32_t id) {
        return button(rect, label, size, id);
    }
    /// Opens a vertically scrolling area of the given content height; returns its scroll offset.
    virtual float begin_scroll(const Rect& rect, std::uint32_t id, float content_height) = 0;
    virtual void end_scroll() = 0;
    /// Until the matching `end_clip`, draws only what lies inside the rectangle (and inside any
    /// clip around it).
    virtual void begin_clip(const Rect& rect) = 0;
    virtual void end_clip() = 0;
};

/// One frame's tree of widgets. Containers take their content as a callable that builds the
/// children; the tree is rebuilt every frame and keeps nothing from the previous one.
class UiLayout {
public:
    /// A tree over a screen of this logical size.
    explicit UiLayout(Vec2 screen);

    Vec2 screen() const { return m_screen; }
    /// Forgets the tree, keeping its storage, for a screen of this size.
    void reset(Vec2 screen);

    template <class F>
    void align(Alignment a, F&& content) {
        Node& n = open(Kind::Align);
        n.alignment = a;
        run(content);
    }
    template <class F>
    void pad(Insets insets, F&& content) {
        Node& n = open(Kind::Pad);
        n.insets = insets;
        run(content);
    }
    /// A box filled with the colour, at least `min_size` and sized by its content.
    template <class F>
    void fill(Rgba color, Vec2 min_size, F&& content) {
        Node& n = open(Kind::Fill);
        n.color = color;
        n.min_size = min_size;
        run(content);
    }
    void fill(Rgba color, Vec2 min_size) {
        fill(color, min_size, [] {});
    }
    /// Children drawn over each other from the stack's top-left corner.
    template <class F>
    void stack(F&& content) {
        open(Kind::Stack);
        run(content);
    }
    /// Children one after the other along the axis; `fill_main` makes the list as long as it may
    /// be, else it is only as long as its items.
    template <class F>
    void list(Axis axis, float spacing, CrossAlign cross, bool fill_main, F&& content) {
        Node& n = open(Kind::List);
        n.axis = axis;
        n.spacing = spacing;
        n.cross = cross;
        n.fill_main = fill_main;
        run(content);
    }
    template <class F>
    void row(F&& content) {
        list(Axis::Horizontal, 0, CrossAlign::Start, false, content);
    }
    /// A row whose items stay side by side: each later item gets the width the ones before it
    /// leave (its wrapped texts wrapping to it) and starts a line below them only when even so a
    /// button or an unwrapped text of it would not fit.
    template <class F>
    void side_by_side(F&& content) {
        Node& n = open(Kind::List);
        n.axis = Axis::Horizontal;
        n.keep_line = true;
        run(content);
    }
    template <class F>
    void column(F&& content) {
        list(Axis::Vertical, 0, CrossAlign::Start, false, content);
    }
    /// Narrows the limits the child sees to [min, max].
    template <class F>
    void constrained(Constraints limits, F&& content) {
        Node& n = open(Kind::Constrain);
        n.min_size = limits.min;
        n.max_size = limits.max;
        run(content);
    }
    /// A vertically scrolling area as high as its content, at most the height it is given; the
    /// toolkit keeps its scroll by `id`.
    template <class F>
    void scroll(std::string_view id, F&& content) {
        Node& n = open(Kind::Scroll);
        n.id = hash_id(id);
        run(content);
    }
    /// The content with its top-left corner at the absolute point (x, y) of the screen.
    template <class F>
    void fixed(float x, float y, F&& content) {
        Node& n = open(Kind::Fixed);
        n.min_size = {x, y};
        run(content);
    }
    /// Children laid out as in a stack, drawn only where they lie inside the absolute rectangle of
    /// the screen: a widget with fixed font sizes stays within a box that became too small for it.
    template <class F>
    void clip(const Rect& rect, F&& content) {
        Node& n = open(Kind::Clip);
        n.min_size = rect.min;
        n.max_size = rect.size;
        run(content);
    }
    void text(std::string_view text, float size, Rgba color);
    /// A text that breaks at its spaces into lines no wider than it is given, when it is wider; a
    /// word wider than that stays whole on its line.
    void wrapped_text(std::string_view text, float size, Rgba color);
    /// An image of `size` showing the texture multiplied by the tint.
    void image(TextureHandle texture, Vec2 size, Rgba tint);
    /// The standard filled button; `on_click` runs during emit when it is clicked.
    void button(std::string_view label, float size, std::function<void()> on_click);
    void button(std::string_view label, float size, ButtonStyle style, std::function<void()> on_click);
    /// Runs `effect` when emit reaches this point of the tree: after every button before it has
    /// run its click, before the ones after it. Takes no room, nor a list's spacing; it belongs in a
    /// list or a stack, since the other containers lay out one child.
    void on_emit(std::function<void()> effect);

    /// Measures and arranges the tree against the sink's text measure, then draws it to the sink.
    void emit(UiSink& sink);

    /// The toolkit id of a scroll area or button name.
    static std::uint32_t hash_id(std::string_view name);

private:
    enum class Kind : std::uint8_t {
        Root, Align, Pad, Fill, Stack, List, Constrain, Scroll, Fixed, Clip, Text, Image, Button, Effect
    };
    struct Node {
        Kind kind = Kind::Root;
        std::int32_t first = -1, last = -1, next = -1;
        Alignment alignment;
        Insets insets;
        Rgba color;
        Vec2 min_size, max_size;
        Axis axis = Axis::Horizontal;
        CrossAlign cross = CrossAlign::Start;
        bool fill_main = false;
        /// A side-by-side row; a text that wraps.
        bool keep_line = false;
        bool wrap = false;
        ButtonStyle button_style = ButtonStyle::Plain;
        float spacing = 0;
        float font_size = 0;
        TextureHandle texture;
        std::uint32_t id = 0;
        std::uint32_t text_begin = 0, text_size = 0;
        std::int32_t action = -1;
        // Layout results: the size, then the offset from the parent's corner.
        Vec2 size, offset;
        float content_height = 0;
    };

    Node& open(Kind kind);
    void close() { m_open.pop_back(); }
    template <class F>
    void run(F& content) {
        content();
        close();
    }
    Node& leaf(Kind kind);
    std::uint32_t drawn_id(std::uint32_t label_id);
    std::string_view text_of(const Node& n) const { return std::string_view(m_text).substr(n.text_begin, n.text_size); }
    Vec2 measure(std::int32_t index, const Constraints& c, const UiSink& sink);
    /// Measures a child as `measure` does and tells whether a button or an unbreakable text of it
    /// had to be narrowed below its own width.
    std::pair<Vec2, bool> measure_fits(std::int32_t index, const Constraints& c, const UiSink& sink);
    void draw(std::int32_t index, Vec2 origin, UiSink& sink);

    Vec2 m_screen;
    std::vector<Node> m_nodes;
    std::vector<std::int32_t> m_open;
    std::string m_text;
    std::vector<std::function<void()>> m_actions;
    // Buttons drawn so far in this emit by label id: a repeated label gets an id of its own.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_drawn_ids;
    // Set while measuring when a button or an unbreakable text is given less than its width.
    bool m_narrowed = false;
};

} // namespace quarn_client::window::hud

namespace quarn_client::window::hud {

/// The content with its top-left corner at the absolute point (x, y): an alignment to the screen's
/// top-left corner plus an offset.
template <class F>
void ui_fixed_box(UiLayout& ui, float x, float y, F&& content) {
    ui.fixed(x, y, content);
}

/// The number of Unicode scalar values of UTF-8 text (bytes that do not continue a sequence), by
/// which the HUD estimates text widths.
std::size_t scalar_count(std::string_view text);

/// White, the toolkit's default label colour.
inline constexpr Rgba kWhite{255, 255, 255, 255};
/// The dark panel colour of the HUD and the menus with the alpha of a use.
constexpr Rgba panel_color(std::uint8_t alpha) { return {16, 20, 28, alpha}; }

} // namespace quarn_client::window::hud
