#pragma once
// The UI toolkit of the window: Dear ImGui with its own context and the embedded DejaVu Sans baked
// at the HUD's sizes for the scale factor, drawn by the UI pass. A frame is begun with the input
// the caller gathered, widget trees are drawn into it, and it ends in draw data for the pass.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_client/window/hud/ui_renderer.hpp>

struct ImGuiContext;
struct ImFont;

namespace quarn_client::window::hud {

/// What the window gathered for one UI frame.
struct UiInput {
    Vec2 logical_size;  ///< the surface in logical pixels
    float scale = 1;    ///< physical pixels per logical pixel
    std::optional<Vec2> cursor;  ///< logical pixels; absent when the cursor is outside or captured
    std::array<bool, 3> buttons{};  ///< left, right, middle held
    float wheel = 0;  ///< vertical wheel steps since the last frame
    float dt = 1.0f / 60.0f;  ///< seconds since the last frame
};

/// The font sizes baked for the HUD; other sizes draw from the nearest larger bake.
inline constexpr std::array<float, 7> kUiFontSizes{13, 14, 16, 18, 20, 22, 44};

class Ui {
public:
    /// A toolkit drawing into targets of `target_format`, its fonts baked for `scale`.
    Ui(std::shared_ptr<quarn_gpu::Device> device, quarn_gpu::TextureFormat target_format, float scale);
    ~Ui();
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    /// Registers an RGBA8 image as a texture of the toolkit.
    TextureHandle register_texture(std::string_view label, std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> rgba, bool srgb) {
        return m_renderer.register_texture(label, width, height, rgba, srgb);
    }
    /// The same for an image whose size comes from outside. Errors: the device refused the texture.
    std::expected<TextureHandle, quarn_gpu::AllocationError> try_register_texture(std::string_view label,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::span<const std::uint8_t> rgba,
                                                                                  bool srgb) {
        return m_renderer.try_register_texture(label, width, height, rgba, srgb);
    }

    /// Opens a frame, baking the fonts again when the scale changed. Errors: the device refused
    /// the new font atlas; no frame is open then.
    std::expected<void, quarn_gpu::AllocationError> begin_frame(const UiInput& input);
    /// Lays out and draws a widget tree into the open frame.
    void draw(UiLayout& layout);
    /// Whether the toolkit wants the mouse (the cursor is over one of its buttons or areas).
    bool wants_mouse() const;
    /// Whether the toolkit wants the keyboard (one of its widgets takes key presses).
    bool wants_keyboard() const;
    /// Ends the frame; its draw data stays until the next frame begins.
    const UiDrawData& end_frame();
    /// Ends a frame that only takes input (its clicks run, nothing of it is drawn); the draw data
    /// of the last ended frame stays.
    void end_input_frame();
    /// The rectangles (logical pixels) of the last ended frame's buttons and scroll areas: the
    /// only places where the toolkit takes the mouse.
    std::span<const Rect> input_areas() const { return m_input_areas; }
    /// The draw data of the last ended frame.
    const UiDrawData& draw_data() const { return m_draw; }
    /// Records the UI pass of the ended frame over the target. Errors: the device refused a grown
    /// geometry buffer (UiRenderer::record).
    std::expected<void, quarn_gpu::AllocationError> render(quarn_gpu::CommandEncoder& encoder,
                                                           const std::shared_ptr<quarn_gpu::TextureView>& target,
                                                           std::optional<quarn_gpu::Color> clear = std::nullopt);

    UiRenderer& renderer() { return m_renderer; }
    /// The bake that draws a text of this size: the smallest at least as large, else the largest.
    ImFont* font_for(float size) const;

private:
    std::expected<void, quarn_gpu::AllocationError> bake_fonts(float scale);

    UiRenderer m_renderer;
    ImGuiContext* m_context = nullptr;
    float m_scale = 0;
    std::array<ImFont*, kUiFontSizes.size()> m_fonts{};
    TextureHandle m_atlas;
    UiDrawData m_draw;
    std::vector<Rect> m_input_areas;
    std::vector<Rect> m_frame_areas;  ///< gathered while the open frame draws
    bool m_in_frame = false;
};

} // namespace quarn_client::window::hud
