#pragma once
// The crafting book: the blueprint window of the interactive client. It keeps the selection, the
// drag of an item onto the pattern, the laid slots and the last outcome line; it hit-tests the
// cursor against its geometry, handles left-button presses and releases, and builds the view
// model the crafting overlay draws. It draws nothing and sends nothing itself: a release that
// crafts returns the recipe for the caller to request.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_client/content_views.hpp>
#include <quarn_client/window/ingredient_line.hpp>
#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_protocol/progression_records.hpp>

namespace quarn_client::window::hud::book {

using hud::Rect;
using hud::Vec2;

/// The pack's contents: absent until the first progression response arrived.
using Inventory = std::optional<std::vector<quarn_protocol::InventoryStack>>;
/// An icon as a view of the catalogue's PNG bytes; absent for items without one.
using IconBytes = std::optional<std::span<const std::uint8_t>>;

/// The count of the item's first entry in the pack, 0 when there is none or no inventory.
std::uint32_t have_count(const Inventory& inventory, std::uint16_t item);

/// What lies under the cursor.
struct HitNone {
    friend bool operator==(const HitNone&, const HitNone&) = default;
};
struct HitCard {
    std::uint64_t index = 0;
    friend bool operator==(const HitCard&, const HitCard&) = default;
};
struct HitBack {
    friend bool operator==(const HitBack&, const HitBack&) = default;
};
struct HitMaterial {
    std::uint16_t item = 0;
    friend bool operator==(const HitMaterial&, const HitMaterial&) = default;
};
struct HitSlot {
    std::uint64_t index = 0;
    friend bool operator==(const HitSlot&, const HitSlot&) = default;
};
struct HitCraft {
    friend bool operator==(const HitCraft&, const HitCraft&) = default;
};
using BookHit = std::variant<HitNone, HitCard, HitBack, HitMaterial, HitSlot, HitCraft>;

enum class DragKind : std::uint8_t { None, FromPack, FromSlot };

struct BookDrag {
    DragKind kind = DragKind::None;
    std::uint64_t slot = 0;  ///< where a drag from a slot was lifted
    Vec2 start;              ///< the cursor when the drag began
    std::uint16_t item = 0;
};

/// The answer to the pending craft: made (the pending recipe) or refused for a reason.
struct CraftMade {
    std::uint16_t recipe_id = 0;
};
using CraftOutcome = std::variant<CraftMade, quarn_protocol::ProgressionRejection>;

/// One item square of a card's preview or of a drag ghost.
struct IconSquare {
    Rect rect;
    IconBytes icon;
    std::uint16_t item = 0;
};

struct CardModel {
    std::string name;
    std::vector<IconSquare> preview_slots;
    std::vector<IngredientLine> ingredients;
    Rect rect;
    IconBytes output_icon;
    std::uint32_t output_count = 0;
    std::uint16_t output_item = 0;
    Rect preview;
    bool hovered = false;
    BlueprintView view = BlueprintView::Overhead;
};

struct SlotModel {
    Rect rect;
    IconBytes icon;
    std::uint16_t item = 0;
    bool placed = false;
    bool hovered = false;
    bool drop_target = false;
};

struct MaterialModel {
    std::string name;
    Rect rect;
    IconBytes icon;
    std::uint32_t remaining = 0;
    std::uint16_t item = 0;
    bool hovered = false;
};

struct DetailModel {
    std::optional<IconSquare> drag_ghost;
    CardModel card;
    std::vector<SlotModel> slots;
    std::vector<MaterialModel> materials;  ///< at most six
    std::optional<std::string> outcome;
    Rect back;
    Rect pattern;
    Rect craft;
    bool back_hovered = false;
    BlueprintView view = BlueprintView::Overhead;
    bool complete = false;
    bool craft_hovered = false;
    bool crafting = false;
};

struct BookHidden {};
struct BookList {
    std::vector<CardModel> cards;  ///< at most twelve
    std::optional<std::string> label;
    Rect book;
    float s = 0;
};
struct BookDetail {
    Rect book;
    float s = 0;
    DetailModel detail;
};
using BookModel = std::variant<BookHidden, BookList, BookDetail>;

inline constexpr std::size_t kBookCards = 12;
inline constexpr std::size_t kBookMaterials = 6;
/// The book artwork's width over its height.
inline constexpr float kBookAspect = 1.5555556f;

/// The book's rectangles for a screen size and open fraction.
struct BookGeometry {
    float s = 0;
    Rect book;
    float pw = 0, ph = 0, pt = 0, lx = 0, rx = 0;

    static BookGeometry at(Vec2 screen, float open_fraction);
    Rect card(std::size_t j) const;
    Rect back() const;
    Rect selected_card() const;
    /// The pattern square; its side is P.
    Rect pattern() const;
    Rect craft() const;
    Rect material(std::size_t k) const;
};

/// The square of a slot on a pattern (or preview) square.
Rect slot_rect(const Rect& pattern, const BlueprintSlot& slot);

/// The indexes, in slot order, of the slots whose square contains the cursor.
std::vector<std::size_t> slots_under_cursor(const Rect& pattern, std::span<const BlueprintSlot> slots, Vec2 cursor);

/// A blueprint's card in a rectangle: output name, preview of the pattern, ingredient lines.
CardModel blueprint_card(const ItemCatalogue& pack, const Inventory& inventory, const Blueprint& blueprint,
                         const Rect& rect, bool hovered);

/// The cards of the blueprints, two columns by three rows to a page, six to a page: card j in
/// its place on the book, hovered when j is `hovered`.
std::vector<CardModel> blueprint_card_grid(const ItemCatalogue& pack, const Inventory& inventory,
                                           std::span<const Blueprint> blueprints, const BookGeometry& geometry,
                                           std::optional<std::size_t> hovered);

/// The pattern's slots laid out on its square: each with its icon, whether a piece lies on it
/// (`placed`), and the two highlights of the book's state, the hovered slot and the drop target.
std::vector<SlotModel> pack_icon_grid_cells(const Rect& pattern, std::span<const BlueprintSlot> slots,
                                            const ItemCatalogue& pack, const std::function<bool(std::size_t)>& placed,
                                            std::optional<std::size_t> hovered, std::optional<std::size_t> target);

/// The outcome line while a craft request is in flight.
inline constexpr std::string_view kCraftingText = "Crafting…";

class CraftingBook {
public:
    std::optional<std::uint64_t> selected;
    BookDrag drag;
    /// One byte per slot of the selected blueprint; an index past the end is not placed.
    std::vector<std::uint8_t> placed;
    std::optional<std::string> outcome;
    BookHit pressed = HitNone{};
    Vec2 screen;
    Vec2 cursor{-1, -1};
    float open_fraction = 0;
    bool open = false;

    /// Opens the book afresh: no selection, nothing laid, no drag, no outcome, no press.
    void reset_for_open();
    /// Closes it: the open flag, the drag and the press are cleared.
    void close();

    /// The view model of this frame; `crafting` says a craft request is in flight.
    BookModel show(const ItemCatalogue& pack, const Inventory& inventory, bool crafting) const;
    /// A left-button press; ignored unless the book is open.
    void press(const ItemCatalogue& pack, const Inventory& inventory);
    /// A left-button release; the recipe to request when it crafts. Never while `crafting`.
    std::optional<std::uint16_t> release(const ItemCatalogue& pack, const Inventory& inventory, bool crafting);
    /// Turns the answer to the pending craft into the outcome line.
    void outcome_message(const CraftOutcome& outcome, const ItemCatalogue& pack);
    /// Takes back laid items the pack can no longer cover, the earliest slots of an item first.
    void mark_available(const ItemCatalogue& pack, const Inventory& inventory);
    BookHit hit_test(const ItemCatalogue& pack, const Inventory& inventory) const;
    /// The free slot of the item nearest the cursor within its reach; the lower index on a tie.
    std::optional<std::size_t> drop_target(const ItemCatalogue& pack, std::uint16_t item) const;

    /// The cards of the pack's first `limit` stacks under `blueprint`, along the right page's row:
    /// each names its item ("Unknown item" without a name) and shows what is left once the laid
    /// slots and a drag of the item hold theirs (0 when they hold more); the hovered one is marked.
    std::vector<MaterialModel> crafting_item_cards(const ItemCatalogue& pack, const Inventory& inventory,
                                                   const Blueprint& blueprint, const BookGeometry& geometry,
                                                   std::size_t limit, const BookHit& hover) const;
    /// The selected blueprint; nothing when none is selected or the index left the list.
    const Blueprint* selected_blueprint(const ItemCatalogue& pack) const;
    bool is_placed(std::size_t slot) const { return slot < placed.size() && placed[slot] != 0; }
    /// Whether every slot of the blueprint is laid (true for one without slots).
    bool complete(const Blueprint& blueprint) const;

private:
    std::uint32_t used_count(const Blueprint& blueprint, std::uint16_t item) const;
    void change_selection(std::optional<std::uint64_t> index);
};

} // namespace quarn_client::window::hud::book
