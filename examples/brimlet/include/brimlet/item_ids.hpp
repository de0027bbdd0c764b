#pragma once
// The example's item ids and the tool codes its tools wield: the one list the client's pack view
// and the world server both read.

#include <cstdint>

namespace brimlet::item_ids {

inline constexpr std::uint16_t kLog = 1;
inline constexpr std::uint16_t kPlank = 2;
inline constexpr std::uint16_t kStone = 3;
inline constexpr std::uint16_t kStoneBlock = 4;
inline constexpr std::uint16_t kStick = 5;
inline constexpr std::uint16_t kFirePit = 6;
inline constexpr std::uint16_t kShovel = 7;
inline constexpr std::uint16_t kAxe = 8;
inline constexpr std::uint16_t kCompass = 9;
inline constexpr std::uint16_t kNote = 10;

/// The tool code an action carries while the shovel is in hand.
inline constexpr std::uint16_t kShovelTool = 6;
/// The tool code an action carries while the axe is in hand.
inline constexpr std::uint16_t kAxeTool = 7;

} // namespace brimlet::item_ids
