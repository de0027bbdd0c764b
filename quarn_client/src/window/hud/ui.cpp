/*
 * Runs the HUD's widgets on Dear ImGui and hands the result to the renderer. A frame goes through
 * begin_frame, any number of draw calls, and then either end_frame, whose draw data render
 * records, or end_input_frame, which produces no picture. During draw the layout emits its widgets
 * into ImGuiSink, which paints them all into one full-screen window and opens input windows for
 * buttons and scroll areas. Ui has its own ImGui context and font atlas, and gathers the
 * rectangles that take the mouse frame by frame.
 */
#include <quarn_client/window/hud/ui.hpp>

#include <algorithm>
#include <cfloat>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include <quarn_client/window/hud/menu_style.hpp>
#include <quarn_core/expect.hpp>

// DejaVu Sans, embedded by the build.
extern "C" const unsigned char quarn_hud_dejavu_sans[];
extern "C" const unsigned char quarn_hud_dejavu_sans_end[];

namespace quarn_client::window::hud {
namespace {

// end_frame reinterprets ImGui's vertex buffer as UiVertex and passes the indices on uncopied, so
// a toolkit built with other sizes must fail here.
static_assert(sizeof(ImDrawVert) == sizeof(UiVertex) && sizeof(ImDrawIdx) == 2,
              "the toolkit keeps 20-byte vertices and 16-bit indices");

// ASCII and the few other characters the HUD's texts use: · × … ←.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x007E, 0x00B7, 0x00B7, 0x00D7, 0x00D7,
                                    0x2026, 0x2026, 0x2190, 0x2190, 0};

ImU32 packed(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im(Vec2 v) { return {v.x, v.y}; }
// The handle's id travels through ImGui as the texture id, and end_frame turns it back into a
// TextureHandle.
ImTextureID texture_id(TextureHandle h) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(h.id)); }

constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;

// Draws a widget tree into the HUD's full-screen window; buttons and scroll areas are windows of
// their own at their rectangles, so only they take the mouse.
class ImGuiSink final : public UiSink {
public:
    ImGuiSink(const Ui& ui, ImDrawList* list, std::vector<Rect>& areas) : m_ui(ui), m_list(list), m_areas(areas) {}

    // Measures with the same font_for choice that drawing uses, so the layout's sizes match the
    // drawn text. The end pointer is passed because a string_view need not end in a null
    // character.
    Vec2 measure_text(std::string_view text, float size) const override {
        ImVec2 s = m_ui.font_for(size)->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
        return {s.x, s.y};
    }
    void fill(const Rect& rect, Rgba color) override {
        m_list->AddRectFilled(im(rect.min), {rect.right(), rect.bottom()}, packed(color));
    }
    void image(const Rect& rect, TextureHandle texture, Rgba tint) override {
        m_list->AddImage(texture_id(texture), im(rect.min), {rect.right(), rect.bottom()}, {0, 0}, {1, 1}, packed(tint));
    }
    void text(const Rect& rect, std::string_view text, float size, Rgba color) override {
        m_list->AddText(m_ui.font_for(size), size, im(rect.min), packed(color), text.data(), text.data() + text.size());
    }
    bool button(const Rect& rect, std::string_view label, float size, std::uint32_t id) override {
        const Interaction got = interact(rect, id);
        // A focused button has no colour of its own here and looks like a normal one; menu_button
        // does tell them apart.
        ImGuiCol col = got.state == ButtonState::Pressed   ? ImGuiCol_ButtonActive
                       : got.state == ButtonState::Hovered ? ImGuiCol_ButtonHovered
                                                           : ImGuiCol_Button;
        const ImGuiStyle& style = ImGui::GetStyle();
        m_list->AddRectFilled(im(rect.min), {rect.right(), rect.bottom()}, ImGui::GetColorU32(col), style.FrameRounding);
        centred_label(rect, label, size, ImGui::GetColorU32(ImGuiCol_Text));
        return got.clicked;
    }
    bool menu_button(const Rect& rect, std::string_view label, float size, std::uint32_t id) override {
        const Interaction got = interact(rect, id);
        const ButtonLook look = menu_button_look(got.state);
        m_list->AddRectFilled(im(rect.min), {rect.right(), rect.bottom()}, packed(look.fill), kMenuButtonRadius);
        // The stroke runs half a pixel inside the edge, so the border stays within the rectangle.
        const float half = kMenuButtonBorder * 0.5f;
        m_list->AddRect({rect.min.x + half, rect.min.y + half}, {rect.right() - half, rect.bottom() - half},
                        packed(look.border), kMenuButtonRadius, 0, kMenuButtonBorder);
        centred_label(rect, label, size, packed(look.label));
        return got.clicked;
    }
    // Returns the scroll offset, so that the caller can shift the content by it. Must be paired
    // with end_scroll, in nested order.
    float begin_scroll(const Rect& rect, std::uint32_t id, float content_height) override {
        // ImGui keeps the scroll position under the window's name, so the id has to stay the same
        // from frame to frame or the area jumps back to its start.
        const std::string name = fmt::format("##quarn-ui-scroll-{:08x}", id);
        ImGui::SetNextWindowContentSize({rect.size.x, content_height});
        if (m_scrolls == 0) {
            // Nested areas are not recorded, since they show only inside the outermost one.
            m_areas.push_back(rect);
            ImGui::SetNextWindowPos(im(rect.min));
            ImGui::SetNextWindowSize(im(rect.size));
            ImGui::Begin(name.c_str(), nullptr, kOverlayFlags);
        } else {
            // An area inside another is its child: the toolkit then finds it under the mouse before
            // the area around it, so its wheel and its buttons reach it, and it shows only where the
            // outer area does.
            ImGui::SetCursorScreenPos(im(rect.min));
            // ImGui reads a child size of zero as "use the space left", so an empty rectangle is
            // raised to one unit.
            ImGui::BeginChild(name.c_str(), {std::max(rect.size.x, 1.0f), std::max(rect.size.y, 1.0f)}, false,
                              kOverlayFlags);
        }
        ++m_scrolls;
        // The content is painted into the HUD's own list, not into the window just opened, so that
        // window's clipping does not apply and the clip is repeated here. It is intersected with
        // the enclosing clip, which keeps nested areas inside their outer one.
        m_list->PushClipRect(im(rect.min), {rect.right(), rect.bottom()}, true);
        return ImGui::GetScrollY();
    }
    void end_scroll() override {
        m_list->PopClipRect();
        // The depth tells which call matches: the outermost area was opened with Begin, the inner
        // ones with BeginChild.
        if (--m_scrolls == 0)
            ImGui::End();
        else
            ImGui::EndChild();
    }
    void begin_clip(const Rect& rect) override {
        m_list->PushClipRect(im(rect.min), {rect.right(), rect.bottom()}, true);
    }
    void end_clip() override { m_list->PopClipRect(); }

private:
    struct Interaction {
        bool clicked = false;
        ButtonState state = ButtonState::Normal;
    };

    // The toolkit's button behaviour over the rectangle, drawn by the caller.
    Interaction interact(const Rect& rect, std::uint32_t id) {
        // Outside a scroll area the button needs an input window, because the HUD's own window
        // ignores the mouse. Inside one it joins that area's window, so the wheel still scrolls
        // with the cursor over the button, and the recorded area already covers it.
        bool own_window = m_scrolls == 0;
        if (own_window) {
            m_areas.push_back(rect);
            ImGui::SetNextWindowPos(im(rect.min));
            ImGui::SetNextWindowSize(im(rect.size));
            ImGui::Begin(fmt::format("##quarn-ui-button-{:08x}", id).c_str(), nullptr, kOverlayFlags);
        }
        ImGui::SetCursorScreenPos(im(rect.min));
        // All buttons share the label "button", so the pushed id is what keeps them apart within
        // one window.
        ImGui::PushID(static_cast<int>(id));
        Interaction got;
        // ImGui asserts on an invisible button of zero size, hence the minimum of 1. The state
        // queries below refer to the last item submitted, so nothing may come between.
        got.clicked = ImGui::InvisibleButton("button", {std::max(rect.size.x, 1.0f), std::max(rect.size.y, 1.0f)});
        // The order matters: a held button is usually hovered and focused too, and must show as
        // pressed.
        got.state = ImGui::IsItemActive()    ? ButtonState::Pressed
                    : ImGui::IsItemHovered() ? ButtonState::Hovered
                    : ImGui::IsItemFocused() ? ButtonState::Focused
                                             : ButtonState::Normal;
        ImGui::PopID();
        if (own_window)
            ImGui::End();
        return got;
    }
    void centred_label(const Rect& rect, std::string_view label, float size, ImU32 color) {
        Vec2 text_size = measure_text(label, size);
        m_list->AddText(m_ui.font_for(size), size,
                        {rect.min.x + (rect.size.x - text_size.x) * 0.5f, rect.min.y + (rect.size.y - text_size.y) * 0.5f},
                        color, label.data(), label.data() + label.size());
    }

    const Ui& m_ui;
    ImDrawList* m_list;
    std::vector<Rect>& m_areas;
    // Number of scroll areas now open; zero means widgets lie directly on the HUD.
    int m_scrolls = 0;
};

} // namespace

// The renderer is built first because bake_fonts registers the atlas with it. The context that was
// current before is restored at the end, so creating a Ui does not disturb another user of ImGui.
Ui::Ui(std::shared_ptr<quarn_gpu::Device> device, quarn_gpu::TextureFormat target_format, float scale)
    : m_renderer(std::move(device), target_format) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    m_context = ImGui::CreateContext();
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names keep ImGui from writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Lets one draw list exceed the 65536 vertices that 16-bit indices can reach. ImGui then sets
    // a vertex offset per command, which end_frame passes on.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ImGuiStyle& style = ImGui::GetStyle();
    // Padding and borders would shift content away from the given rectangles, and the default
    // minimum size would enlarge small button windows.
    style.WindowPadding = {0, 0};
    style.WindowBorderSize = 0;
    style.WindowMinSize = {1, 1};
    // The first atlas registers in the fixed-size form: only a re-bake can be refused.
    const auto baked = bake_fonts(scale);
    QUARN_EXPECT(baked.has_value(), "the first font atlas is registered");
    ImGui::SetCurrentContext(previous);
}

Ui::~Ui() {
    if (m_context != nullptr)
        ImGui::DestroyContext(m_context);
}

// Works on the current context, so the caller has to set it, and must run outside an ImGui frame,
// as the atlas is locked during one.
std::expected<void, quarn_gpu::AllocationError> Ui::bake_fonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const auto bytes = static_cast<int>(quarn_hud_dejavu_sans_end - quarn_hud_dejavu_sans);
    // Glyphs are rasterised at size times scale but drawn at the logical size, which keeps them
    // sharp: a size of 18 at scale 2 is baked at 36 pixels.
    for (std::size_t i = 0; i < kUiFontSizes.size(); ++i) {
        ImFontConfig config;
        // The font is a static array in the program, which the atlas must not try to free.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 2;
        config.OversampleV = 1;
        // The atlas only reads the data, whatever the signature says.
        m_fonts[i] = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(quarn_hud_dejavu_sans), bytes,
                                                    kUiFontSizes[i] * scale, &config, kGlyphRanges);
        QUARN_EXPECT(m_fonts[i] != nullptr, "the embedded font loads");
        m_fonts[i]->Scale = 1.0f;
    }
    io.FontDefault = m_fonts[0];
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    QUARN_EXPECT(pixels != nullptr && width > 0 && height > 0, "the font atlas bakes");
    std::span<const std::uint8_t> rgba(pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // An id of zero means no atlas has been registered yet. Later bakes replace the texture behind
    // the same handle.
    if (m_atlas.id == 0) {
        m_atlas = m_renderer.register_texture("quarn-ui-font-atlas", static_cast<std::uint32_t>(width),
                                              static_cast<std::uint32_t>(height), rgba, false);
    } else if (auto replaced = m_renderer.replace_texture(m_atlas, static_cast<std::uint32_t>(width),
                                                          static_cast<std::uint32_t>(height), rgba, false);
               !replaced) {
        // The atlas grows with the scale the window reports; the scale stays as it was, so a
        // later frame bakes again.
        return replaced;
    }
    io.Fonts->SetTexID(texture_id(m_atlas));
    // Frees the pixels that the rgba span points to, so it has to follow the upload. The new scale
    // is stored last, once the bake has succeeded.
    io.Fonts->ClearTexData();
    m_scale = scale;
    return {};
}

// Takes the first baked size not below the request, so text is shrunk rather than enlarged; this
// relies on kUiFontSizes being in ascending order. Requests above the largest size get the last
// font, stretched.
ImFont* Ui::font_for(float size) const {
    for (std::size_t i = 0; i < kUiFontSizes.size(); ++i)
        if (kUiFontSizes[i] >= size)
            return m_fonts[i];
    return m_fonts.back();
}

// On an error no frame has been opened, so draw and both end functions must not be called for it.
std::expected<void, quarn_gpu::AllocationError> Ui::begin_frame(const UiInput& input) {
    QUARN_EXPECT(!m_in_frame, "UI frames do not nest");
    ImGui::SetCurrentContext(m_context);
    // A scale of zero or less is ignored and the last good one stays. Baking comes before
    // NewFrame, while the fonts may still change.
    if (input.scale != m_scale && input.scale > 0)
        if (auto baked = bake_fonts(input.scale); !baked)
            return baked;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {std::max(input.logical_size.x, 0.0f), std::max(input.logical_size.y, 0.0f)};
    io.DisplayFramebufferScale = {m_scale, m_scale};
    // ImGui requires a time step above zero, so two frames with the same time still get a tiny
    // one.
    io.DeltaTime = std::max(input.dt, 1e-6f);
    // ImGui takes -FLT_MAX as "no mouse", so nothing is hovered without a cursor.
    io.MousePos = input.cursor ? im(*input.cursor) : ImVec2{-FLT_MAX, -FLT_MAX};
    for (std::size_t i = 0; i < input.buttons.size(); ++i)
        io.MouseDown[i] = input.buttons[i];
    io.MouseWheel = input.wheel;
    ImGui::NewFrame();
    m_frame_areas.clear();
    m_in_frame = true;
    return {};
}

void Ui::draw(UiLayout& layout) {
    QUARN_EXPECT(m_in_frame, "widgets are drawn inside a UI frame");
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    // NoInputs keeps this full-screen window from catching the mouse everywhere, which would make
    // wants_mouse true all the time. Further draw calls in a frame append to the same window.
    ImGui::Begin("##quarn-hud", nullptr, kOverlayFlags | ImGuiWindowFlags_NoInputs);
    ImGuiSink sink(*this, ImGui::GetWindowDrawList(), m_frame_areas);
    layout.emit(sink);
    ImGui::End();
}

// Reports what ImGui decided at the last NewFrame. The context is switched for the query and put
// back, so this can be called outside a frame.
bool Ui::wants_mouse() const {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(m_context);
    bool wants = ImGui::GetIO().WantCaptureMouse;
    ImGui::SetCurrentContext(previous);
    return wants;
}

bool Ui::wants_keyboard() const {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(m_context);
    bool wants = ImGui::GetIO().WantCaptureKeyboard;
    ImGui::SetCurrentContext(previous);
    return wants;
}

// The spans in the result point into ImGui's own buffers, which stay valid until the next
// NewFrame: record them with render before begin_frame is called again.
const UiDrawData& Ui::end_frame() {
    QUARN_EXPECT(m_in_frame, "a UI frame is open");
    ImGui::SetCurrentContext(m_context);
    ImGui::Render();
    m_in_frame = false;
    // Publishes the finished frame's areas; the old vector becomes the scratch list that
    // begin_frame clears, so its memory is reused.
    m_input_areas.swap(m_frame_areas);
    const ImDrawData* data = ImGui::GetDrawData();
    m_draw.display_pos = {data->DisplayPos.x, data->DisplayPos.y};
    m_draw.display_size = {data->DisplaySize.x, data->DisplaySize.y};
    m_draw.framebuffer_scale = {data->FramebufferScale.x, data->FramebufferScale.y};
    m_draw.lists.resize(static_cast<std::size_t>(data->CmdListsCount));
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        UiDrawList& out = m_draw.lists[static_cast<std::size_t>(n)];
        out.vertices = {reinterpret_cast<const UiVertex*>(list->VtxBuffer.Data), static_cast<std::size_t>(list->VtxBuffer.Size)};
        out.indices = {list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size)};
        out.commands.clear();
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // No callbacks are ever added to these lists.
            QUARN_EXPECT(cmd.UserCallback == nullptr, "UI draw lists hold no callbacks");
            // ImGui's clip rectangle holds two corners, minimum then maximum, not a corner and a
            // size.
            out.commands.push_back(UiDrawCommand{{cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w},
                                                 TextureHandle{static_cast<std::uint32_t>(
                                                     reinterpret_cast<std::uintptr_t>(cmd.GetTexID()))},
                                                 cmd.IdxOffset, cmd.ElemCount, cmd.VtxOffset});
        }
    }
    return m_draw;
}

// Closes a frame that needs input handling but no picture: the areas are published as in
// end_frame, while no draw data is built and m_draw is not updated.
void Ui::end_input_frame() {
    QUARN_EXPECT(m_in_frame, "a UI frame is open");
    ImGui::SetCurrentContext(m_context);
    ImGui::EndFrame();
    m_in_frame = false;
    m_input_areas.swap(m_frame_areas);
}

std::expected<void, quarn_gpu::AllocationError> Ui::render(quarn_gpu::CommandEncoder& encoder,
                                                           const std::shared_ptr<quarn_gpu::TextureView>& target,
                                                           std::optional<quarn_gpu::Color> clear) {
    // Records the draw data left by the last end_frame, so that call comes first.
    return m_renderer.record(encoder, m_draw, target, clear);
}

} // namespace quarn_client::window::hud
