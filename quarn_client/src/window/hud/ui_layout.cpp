/*
 * Builds a tree of widgets in flat arrays, sizes it and draws it through a UiSink. The adding
 * calls append nodes to m_nodes, linked by index as first child and next sibling, while labels
 * collect in m_text and callbacks in m_actions, both referred to by position. emit then makes two
 * passes: measure hands constraints down and sizes back up, storing a size and a parent-relative
 * offset in the nodes, and draw turns those into screen rectangles and runs the callbacks. The
 * order is reset, add widgets until the containers are closed again, then emit.
 */
#include <quarn_client/window/hud/ui_layout.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include <quarn_core/expect.hpp>

namespace quarn_client::window::hud {
namespace {

// The lower bound is applied last, so it wins when lo > hi; std::clamp would require lo <= hi.
float clamp_axis(float v, float lo, float hi) { return std::max(lo, std::min(v, hi)); }

Vec2 constrain(Vec2 v, const Constraints& c) {
    return {clamp_axis(v.x, c.min.x, c.max.x), clamp_axis(v.y, c.min.y, c.max.y)};
}

float main_of(Vec2 v, Axis a) { return a == Axis::Horizontal ? v.x : v.y; }
float cross_of(Vec2 v, Axis a) { return a == Axis::Horizontal ? v.y : v.x; }
// The inverse of main_of and cross_of: it puts a main and a cross length back into x and y, so the
// list code is written once for both directions.
Vec2 along(Axis a, float main, float cross) { return a == Axis::Horizontal ? Vec2{main, cross} : Vec2{cross, main}; }

/// The lines of `text` greedily broken at spaces to at most `width` (a word wider than that
/// alone on its line), each handed to `line` with its measured size; the widest line's width.
template <class Line>
float break_lines(std::string_view text, float size, float width, const UiSink& sink, Line&& line) {
    float widest = 0;
    // Empty text hands over no line and gives width 0.
    while (!text.empty()) {
        std::size_t end = text.find(' ');
        if (end == std::string_view::npos)
            end = text.size();
        Vec2 fits = sink.measure_text(text.substr(0, end), size);
        // The whole prefix is measured again for each added word rather than summing word widths,
        // so the size is the sink's own for exactly the text handed to `line`.
        while (end < text.size()) {
            std::size_t next = text.find(' ', end + 1);
            if (next == std::string_view::npos)
                next = text.size();
            const Vec2 longer = sink.measure_text(text.substr(0, next), size);
            if (longer.x > width)
                break;
            fits = longer;
            end = next;
        }
        line(text.substr(0, end), fits);
        widest = std::max(widest, fits.x);
        // The space at the break is dropped: "aa bb cc" broken after "aa bb" goes on at "cc". The
        // min stops at the end of the text, as remove_prefix must not be given more than the view
        // holds.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return widest;
}

// The buttons' padding around their labels.
constexpr Vec2 kButtonPadding{8, 4};
constexpr Vec2 kMenuButtonPadding{20, 10};

} // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point: "é" is 0xC3 0xA9 and counts as 1. The text is not validated.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

UiLayout::UiLayout(Vec2 screen) { reset(screen); }

// Node 0 becomes the root and sits at the bottom of m_open, so widgets added next are top-level.
// Indices, text positions and action positions from before are void after this.
void UiLayout::reset(Vec2 screen) {
    m_screen = screen;
    m_nodes.clear();
    m_open.clear();
    m_text.clear();
    m_actions.clear();
    m_nodes.push_back(Node{});
    m_open.push_back(0);
}

// Appends a node as the last child of the innermost open container. The returned reference lasts
// until the next node is added, since m_nodes may reallocate; callers fill it in at once.
UiLayout::Node& UiLayout::leaf(Kind kind) {
    QUARN_EXPECT(!m_open.empty(), "widgets are added inside an open tree");
    auto index = static_cast<std::int32_t>(m_nodes.size());
    Node& parent = m_nodes[static_cast<std::size_t>(m_open.back())];
    // A negative index means no node. The parent is linked before push_back, because growing
    // m_nodes would leave `parent` dangling.
    if (parent.last >= 0)
        m_nodes[static_cast<std::size_t>(parent.last)].next = index;
    else
        parent.first = index;
    parent.last = index;
    Node n;
    n.kind = kind;
    m_nodes.push_back(n);
    return m_nodes.back();
}

// The new node becomes the parent of what is added next, until it is popped from m_open.
UiLayout::Node& UiLayout::open(Kind kind) {
    Node& n = leaf(kind);
    m_open.push_back(static_cast<std::int32_t>(m_nodes.size() - 1));
    return n;
}

void UiLayout::text(std::string_view text, float size, Rgba color) {
    Node& n = leaf(Kind::Text);
    // The node keeps a position and length instead of a view, because m_text may move as later
    // labels are appended. The position is taken before the append.
    n.text_begin = static_cast<std::uint32_t>(m_text.size());
    n.text_size = static_cast<std::uint32_t>(text.size());
    n.font_size = size;
    n.color = color;
    m_text.append(text);
}

void UiLayout::wrapped_text(std::string_view text, float size, Rgba color) {
    this->text(text, size, color);
    // text() has just appended its node, so back() is that one.
    m_nodes.back().wrap = true;
}

void UiLayout::image(TextureHandle texture, Vec2 size, Rgba tint) {
    Node& n = leaf(Kind::Image);
    n.texture = texture;
    // An image keeps its requested size in min_size; measure reads it back from there.
    n.min_size = size;
    n.color = tint;
}

void UiLayout::button(std::string_view label, float size, std::function<void()> on_click) {
    button(label, size, ButtonStyle::Plain, std::move(on_click));
}

// The effect is a node like the widgets, so it runs at its place in the drawing order, once per
// emit however often it is measured. Callbacks run while draw is walking the tree, so they must
// not reset this layout.
void UiLayout::on_emit(std::function<void()> effect) {
    Node& n = leaf(Kind::Effect);
    n.action = static_cast<std::int32_t>(m_actions.size());
    m_actions.push_back(std::move(effect));
}

void UiLayout::button(std::string_view label, float size, ButtonStyle style, std::function<void()> on_click) {
    Node& n = leaf(Kind::Button);
    n.button_style = style;
    n.text_begin = static_cast<std::uint32_t>(m_text.size());
    n.text_size = static_cast<std::uint32_t>(label.size());
    n.font_size = size;
    // The id comes from the label alone, so two buttons with the same label share it here;
    // drawn_id tells them apart when drawing.
    n.id = hash_id(label);
    n.action = static_cast<std::int32_t>(m_actions.size());
    m_text.append(label);
    m_actions.push_back(std::move(on_click));
}

std::uint32_t UiLayout::hash_id(std::string_view name) {
    // FNV-1a: stable across frames and runs, which is all a toolkit id needs.
    std::uint32_t h = 2166136261u;
    for (char c : name) {
        // The cast keeps a byte above 0x7F from being sign-extended, which would flip the upper
        // bits of h where char is signed.
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

// Sizes the node within c and places its children relative to it; the node's own offset is left to
// its parent. A node may be measured several times in one pass, and the last call's size is the
// one drawn, so a trial must be followed by the real measurement.
Vec2 UiLayout::measure(std::int32_t index, const Constraints& c, const UiSink& sink) {
    Node& n = m_nodes[static_cast<std::size_t>(index)];
    const Constraints loose{{}, c.max};
    Vec2 size;
    switch (n.kind) {
    case Kind::Root:
    case Kind::Stack:
    case Kind::Clip: {
        // Children share the origin and overlap; the size is that of the largest one on each axis,
        // and no less than c.min.
        Vec2 most = c.min;
        for (auto i = n.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next) {
            Vec2 s = measure(i, loose, sink);
            m_nodes[static_cast<std::size_t>(i)].offset = {};
            most = {std::max(most.x, s.x), std::max(most.y, s.y)};
        }
        size = constrain(most, c);
        break;
    }
    case Kind::Align:
    case Kind::Fixed: {
        Vec2 at = n.kind == Kind::Fixed ? n.min_size : Vec2{};
        Constraints inner{{}, {std::max(c.max.x - at.x, 0.0f), std::max(c.max.y - at.y, 0.0f)}};
        Vec2 child{};
        if (n.first >= 0)
            child = measure(n.first, inner, sink);
        // Takes the whole of a bounded axis and shrinks to the child on an unbounded one, where
        // there is no end to align against. With 200 available, a 50-wide child and alignment.x
        // 0.5, the offset is (200 - 50) * 0.5 = 75.
        size = {std::isfinite(c.max.x) ? c.max.x : child.x + at.x, std::isfinite(c.max.y) ? c.max.y : child.y + at.y};
        size = constrain(size, c);
        if (n.first >= 0) {
            Vec2 offset = at;
            if (n.kind == Kind::Align)
                offset = {(size.x - child.x) * n.alignment.x, (size.y - child.y) * n.alignment.y};
            m_nodes[static_cast<std::size_t>(n.first)].offset = offset;
        }
        break;
    }
    case Kind::Pad: {
        const Insets in = n.insets;
        const float h = in.left + in.right, v = in.top + in.bottom;
        // The insets come off both limits and go back on afterwards: with a maximum width of 100
        // and 30 of insets the child gets 70. Limits stop at 0 when the insets exceed the room.
        Constraints inner{{std::max(c.min.x - h, 0.0f), std::max(c.min.y - v, 0.0f)},
                          {std::max(c.max.x - h, 0.0f), std::max(c.max.y - v, 0.0f)}};
        Vec2 child{};
        if (n.first >= 0) {
            child = measure(n.first, inner, sink);
            m_nodes[static_cast<std::size_t>(n.first)].offset = {in.left, in.top};
        }
        size = constrain({child.x + h, child.y + v}, c);
        break;
    }
    case Kind::Fill: {
        // The child is given this as its minimum, so it grows to cover the filled area instead of
        // sitting small in its corner.
        Vec2 least = constrain({std::max(c.min.x, n.min_size.x), std::max(c.min.y, n.min_size.y)}, c);
        Vec2 child{};
        if (n.first >= 0) {
            child = measure(n.first, Constraints{least, c.max}, sink);
            m_nodes[static_cast<std::size_t>(n.first)].offset = {};
        }
        size = constrain({std::max(child.x, least.x), std::max(child.y, least.y)}, c);
        break;
    }
    case Kind::List: {
        const Axis a = n.axis;
        const float main_max = main_of(c.max, a);
        const float cross_max = cross_of(c.max, a);
        // A row of bounded width wraps: an item that does not fit beside the ones before it starts
        // a new line below them rather than being squeezed into what is left (down to nothing).
        const bool wraps = a == Axis::Horizontal && std::isfinite(main_max);
        // `main` is the length used on the current line, line_top and line_cross are that line's
        // position and height, and `any` says whether something on it takes room yet.
        float main = 0, longest = 0;
        float line_top = 0, line_cross = 0;
        bool any = false, wrapped = false;
        for (auto i = n.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next) {
            // A hook takes no room, not even the spacing before it.
            const bool room = m_nodes[static_cast<std::size_t>(i)].kind != Kind::Effect;
            if (wraps && room && any) {
                // A side-by-side row keeps the item on its line where it fits in the room left;
                // another row only where it fits at its natural width.
                bool next_line = false;
                if (n.keep_line) {
                    // The trial width already leaves out the spacing that would precede the item.
                    const float left = std::max(main_max - main - n.spacing, 0.0f);
                    next_line = !measure_fits(i, Constraints{{}, along(a, left, cross_max)}, sink).second;
                } else {
                    const Vec2 natural = measure(i, Constraints{{}, along(a, kUnbounded, cross_max)}, sink);
                    // With main_max 100, main 60 and spacing 5, an item of natural width 35 ends
                    // at exactly 100 and stays; one of 40 would end at 105 and moves down.
                    next_line = main + n.spacing + main_of(natural, a) > main_max;
                }
                if (next_line) {
                    longest = std::max(longest, main);
                    line_top += line_cross + n.spacing;
                    main = 0;
                    line_cross = 0;
                    any = false;
                    wrapped = true;
                }
            }
            if (any && room)
                main += n.spacing;
            Constraints item{{}, along(a, std::max(main_max - main, 0.0f), cross_max)};
            // This replaces the size left by the trial above, now with the room that remains on
            // the line finally chosen.
            Vec2 s = measure(i, item, sink);
            m_nodes[static_cast<std::size_t>(i)].offset = along(a, main, line_top);
            main += main_of(s, a);
            line_cross = std::max(line_cross, cross_of(s, a));
            // A hook leaves `any` unchanged, so the first real item after it gets no leading
            // spacing.
            any = any || room;
        }
        longest = std::max(longest, main);
        if (n.fill_main && std::isfinite(main_max))
            longest = main_max;
        size = constrain(along(a, longest, std::max(line_top + line_cross, cross_of(c.min, a))), c);
        if (n.cross != CrossAlign::Start) {
            // Each line aligns its items within its own height; one line within the list's.
            for (auto begin = n.first; begin >= 0;) {
                const float top = cross_of(m_nodes[static_cast<std::size_t>(begin)].offset, a);
                float height = wrapped ? 0.0f : cross_of(size, a);
                auto end = begin;
                // Items belong to one line while their cross offsets are equal. The exact
                // comparison works because they were all copied from the same line_top, and
                // because the end of the line is found before its offsets are shifted.
                for (; end >= 0 && cross_of(m_nodes[static_cast<std::size_t>(end)].offset, a) == top;
                     end = m_nodes[static_cast<std::size_t>(end)].next)
                    if (wrapped)
                        height = std::max(height, cross_of(m_nodes[static_cast<std::size_t>(end)].size, a));
                for (auto i = begin; i != end; i = m_nodes[static_cast<std::size_t>(i)].next) {
                    Node& item = m_nodes[static_cast<std::size_t>(i)];
                    const float room = height - cross_of(item.size, a);
                    // For an item 10 high on a line of 30 the room is 20: centring shifts it by
                    // 10, the remaining alignment by the full 20.
                    const float shift = n.cross == CrossAlign::Center ? room * 0.5f : room;
                    item.offset = along(a, main_of(item.offset, a), top + shift);
                }
                begin = end;
            }
        }
        break;
    }
    case Kind::Constrain: {
        Constraints inner{constrain(n.min_size, c), constrain(n.max_size, c)};
        // Where the node's own minimum exceeds its maximum, the maximum wins: 80 and 50 become 50
        // and 50.
        inner.min = {std::min(inner.min.x, inner.max.x), std::min(inner.min.y, inner.max.y)};
        Vec2 child = inner.min;
        if (n.first >= 0) {
            child = measure(n.first, inner, sink);
            m_nodes[static_cast<std::size_t>(n.first)].offset = {};
        }
        size = constrain(child, c);
        break;
    }
    case Kind::Scroll: {
        Vec2 child{};
        if (n.first >= 0) {
            // The child may be as tall as it likes. That full height is kept in content_height for
            // begin_scroll, while the node itself is cut to the room it has.
            child = measure(n.first, Constraints{{c.min.x, 0}, {c.max.x, kUnbounded}}, sink);
            m_nodes[static_cast<std::size_t>(n.first)].offset = {};
        }
        n.content_height = child.y;
        size = constrain(child, c);
        break;
    }
    case Kind::Text: {
        Vec2 natural = sink.measure_text(text_of(n), n.font_size);
        // For text, max_size.x records the width the lines were broken at, for draw to use. It is
        // set anew here because an earlier, narrower measurement of the same node may have left a
        // width behind.
        n.max_size.x = kUnbounded;
        if (n.wrap && natural.x > c.max.x) {
            n.max_size.x = c.max.x;
            natural = {};
            natural.x = break_lines(text_of(n), n.font_size, c.max.x, sink,
                                    [&](std::string_view, Vec2 line) { natural.y += line.y; });
        }
        // After wrapping, natural.x is the widest line, so this still holds when a single word is
        // wider than the room. measure_fits reads the flag.
        m_narrowed = m_narrowed || natural.x > c.max.x;
        size = constrain(natural, c);
        break;
    }
    case Kind::Image:
        size = constrain(n.min_size, c);
        break;
    case Kind::Button: {
        Vec2 label = sink.measure_text(text_of(n), n.font_size);
        const Vec2 pad = n.button_style == ButtonStyle::Menu ? kMenuButtonPadding : kButtonPadding;
        m_narrowed = m_narrowed || label.x + 2 * pad.x > c.max.x;
        // A 40 by 12 label gives a plain button of 56 by 20 and a menu button of 80 by 32.
        size = constrain({label.x + 2 * pad.x, label.y + 2 * pad.y}, c);
        break;
    }
    case Kind::Effect:
        size = constrain({}, c);
        break;
    }
    m_nodes[static_cast<std::size_t>(index)].size = size;
    return size;
}

// Measures as measure does and also tells whether a text or button below was given less width than
// it needs. The flag is cleared for the trial and merged back afterwards, so nested trials do not
// hide a result from the outer one.
std::pair<Vec2, bool> UiLayout::measure_fits(std::int32_t index, const Constraints& c, const UiSink& sink) {
    const bool outer = std::exchange(m_narrowed, false);
    const Vec2 size = measure(index, c, sink);
    const bool fits = !m_narrowed;
    m_narrowed = outer || m_narrowed;
    return {size, fits};
}

// `origin` is the parent's position on screen. A node is drawn before its children, and siblings
// in the order they were added, so later ones lie on top.
void UiLayout::draw(std::int32_t index, Vec2 origin, UiSink& sink) {
    const Node& n = m_nodes[static_cast<std::size_t>(index)];
    const Vec2 at{origin.x + n.offset.x, origin.y + n.offset.y};
    const Rect rect{at, n.size};
    switch (n.kind) {
    case Kind::Fill:
        sink.fill(rect, n.color);
        break;
    case Kind::Text: {
        // Broken again at the width its measure broke it at, into the same lines.
        if (n.wrap && std::isfinite(n.max_size.x)) {
            float y = at.y;
            break_lines(text_of(n), n.font_size, n.max_size.x, sink, [&](std::string_view line, Vec2 line_size) {
                sink.text(Rect{{at.x, y}, line_size}, line, n.font_size, n.color);
                y += line_size.y;
            });
            return;
        }
        sink.text(rect, text_of(n), n.font_size, n.color);
        return;
    }
    case Kind::Image:
        sink.image(rect, n.texture, n.color);
        return;
    case Kind::Button: {
        const std::uint32_t id = drawn_id(n.id);
        const bool clicked = n.button_style == ButtonStyle::Menu ? sink.menu_button(rect, text_of(n), n.font_size, id)
                                                                 : sink.button(rect, text_of(n), n.font_size, id);
        // An empty std::function is skipped, since calling one throws.
        if (clicked && m_actions[static_cast<std::size_t>(n.action)])
            m_actions[static_cast<std::size_t>(n.action)]();
        return;
    }
    case Kind::Effect:
        if (m_actions[static_cast<std::size_t>(n.action)])
            m_actions[static_cast<std::size_t>(n.action)]();
        return;
    case Kind::Scroll: {
        // The sink supplies how far the content is scrolled, and the children move up by that
        // much; the node's own rectangle stays put.
        float offset = sink.begin_scroll(rect, n.id, n.content_height);
        for (auto i = n.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next)
            draw(i, {at.x, at.y - offset}, sink);
        sink.end_scroll();
        return;
    }
    case Kind::Clip:
        // The clip rectangle is passed as stored, without adding `at`: min_size is its position
        // and max_size its extent.
        sink.begin_clip({n.min_size, n.max_size});
        for (auto i = n.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next)
            draw(i, at, sink);
        sink.end_clip();
        return;
    default:
        break;
    }
    for (auto i = n.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next)
        draw(i, at, sink);
}

std::uint32_t UiLayout::drawn_id(std::uint32_t label_id) {
    // The first button of a label keeps the label's id, so a tree without repeats draws as it
    // always did; the n-th repeat mixes n in, the same in every frame that draws the same tree.
    auto it = std::find_if(m_drawn_ids.begin(), m_drawn_ids.end(), [&](const auto& e) { return e.first == label_id; });
    if (it == m_drawn_ids.end()) {
        m_drawn_ids.emplace_back(label_id, 1);
        return label_id;
    }
    // The count is 1 once the first button is drawn, so the second mixes in 1 and the third 2.
    const std::uint32_t repeat = it->second++;
    return (label_id ^ (repeat * 0x9E3779B9u)) * 16777619u;
}

// Measures the whole tree before drawing, so callbacks run after every size is settled. The tree
// is left in place.
void UiLayout::emit(UiSink& sink) {
    QUARN_EXPECT(m_open.size() == 1, "every container of the tree is closed before it is emitted");
    m_drawn_ids.clear();
    // Each top-level widget is laid out against the whole screen, as if alone on it.
    Node& root = m_nodes[0];
    root.size = m_screen;
    for (auto i = root.first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next) {
        measure(i, Constraints{{}, m_screen}, sink);
        // Offsets are normally set by the parent's measurement, and the root is not measured, so
        // this does it for the top level.
        m_nodes[static_cast<std::size_t>(i)].offset = {};
    }
    for (auto i = m_nodes[0].first; i >= 0; i = m_nodes[static_cast<std::size_t>(i)].next)
        draw(i, {}, sink);
}

} // namespace quarn_client::window::hud
