#pragma once
// The structure of one voxel volume: the labelling of every resident brick, a graph whose nodes
// are the components of single bricks and whose edges join components touching across a brick
// face, and the connected components of the whole volume from the last scan of that graph.
//
// Built once per volume, then updated after each edit: only the edited bricks are relabelled and
// only their nodes and those of their face neighbours are rebuilt. An index is plain data owned
// by one thread at a time; the volume passed to an operation is the one it describes and must not
// change during it.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_structure/brick_labels.hpp>
#include <quarn_structure/component_node.hpp>
#include <quarn_structure/neighbour_list.hpp>
#include <quarn_structure/scan_stop.hpp>
#include <quarn_structure/shared_labels.hpp>
#include <quarn_structure/shared_table.hpp>
#include <quarn_structure/split_piece.hpp>
#include <quarn_structure/structural_report.hpp>

namespace quarn_structure {

using quarn_voxel::Volume;

/// The caller's two stamps of the world state an index reflects; copied into its read token.
using Stamps = std::array<std::uint64_t, 2>;

/// The bricks an index depends on, in token order, and its stamps.
struct IndexReadToken {
    quarn_jobs::TokenSet tokens;
    Stamps stamps{};
};

/// The state of a stopped scan, enough to continue it without repeating work.
struct ScanState {
    /// Per node slot; kUnassigned when not yet reached.
    std::vector<std::uint32_t> component_of;
    /// Slots of all live nodes in ascending key order.
    std::vector<std::uint32_t> seeds;
    /// The breadth-first frontier of the component being expanded: queue[queue_head..].
    std::optional<std::vector<std::uint64_t>> queue;
    std::uint64_t queue_head = 0;
    std::uint64_t seed_cursor = 0;
    std::uint32_t next_id = 0;
    std::uint32_t current_id = 0;
};

class StructureIndex {
public:
    static constexpr std::uint32_t kUnassigned = 0xffff'ffffu;
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

    /// An empty index of the volume: no bricks, no nodes.
    StructureIndex(VolumeId volume, std::int64_t support_row, bool absent_is_open, Stamps stamps);

    /// Labels every loaded brick (reading and filling the cache), drops the cache's entries of
    /// this volume for bricks that are not resident, builds the graph and scans it. Fails with
    /// Cancelled when the flag is set before a brick or a component.
    static std::expected<StructureIndex, ScanStop> build(const Volume& volume, std::int64_t support_row,
                                                         bool absent_is_open, Stamps stamps,
                                                         const CancelFlag& cancel, SharedLabels& cache);
    /// build without a cache.
    static std::expected<StructureIndex, ScanStop> build_uncached(const Volume& volume, std::int64_t support_row,
                                                                  bool absent_is_open, Stamps stamps,
                                                                  const CancelFlag& cancel);

    /// Folds one applied edit into the index (`volume` is the volume after the edit), replaces the
    /// second stamp and rescans within `budget` node expansions. Fails with Cancelled (before a
    /// dirty brick is relabelled, the edited bricks then wait for the next call, or before a
    /// component) or BudgetExhausted; a stopped scan can be continued with resume.
    std::expected<StructuralReport, ScanStop> apply_edit_outcome(const Volume& volume,
                                                                 const quarn_voxel::EditOutcome& outcome,
                                                                 std::uint64_t second_stamp, const CancelFlag& cancel,
                                                                 std::uint64_t budget);
    /// Continues a stopped scan (or scans afresh when none is saved or the graph changed since).
    /// Fails with Cancelled or BudgetExhausted.
    std::expected<void, ScanStop> resume(const CancelFlag& cancel, std::uint64_t budget);
    /// Classifies the components of the last finished scan. A pending scan is a broken invariant.
    StructuralReport report() const;

    /// One piece per Floating component of the last finished scan, in id order.
    std::vector<SplitPiece> split_plan() const;
    /// The cells of any one component of this index.
    SplitPiece split_component(const StructuralComponent& component) const;

    /// Resident tokens for every resident brick, then absent and failed ones for the neighbour
    /// bricks the nodes depend on; a brick is listed once, the first kind winning.
    IndexReadToken read_token() const;
    /// The tokens of read_token, in token order, for a caller that adds its own before it tags
    /// the set.
    std::vector<quarn_jobs::AccessToken> read_token_list() const;
    /// read_token_list as the list this index keeps, shared, when no change waits to be folded
    /// into it; otherwise a new list.
    std::shared_ptr<const std::vector<quarn_jobs::AccessToken>> shared_read_token_list() const;
    /// Folds the changes that wait for the next read into the kept list, so that this index and
    /// the copies made of it afterwards read the list without merging.
    void fold_token_changes();
    /// Whether the kept list is the read token's list as it is, with nothing waiting to be folded.
    bool token_list_folded() const { return m_token_list && m_token_changes.empty(); }

    // The steps the operations above are made of.

    /// Brings one brick's labelling and revision up to date.
    void relabel_brick(const Volume& volume, BrickCoord coord, SharedLabels* cache);
    /// Replaces the nodes and edges of the listed bricks (sorted by x, y, z); a full build lists
    /// every labelled brick.
    void rebuild_nodes(const Volume& volume, std::span<const BrickCoord> bricks, bool full_build);
    /// Adds the edges between two face-adjacent labelled bricks; `upper` is `lower` plus one along
    /// `axis` (0 x, 1 y, 2 z).
    void link_bricks(BrickCoord lower, BrickCoord upper, int axis);

    using NodeSlots = SharedVector<std::optional<ComponentNode>>;
    using LabelMap = SharedMap<BrickCoord, SharedBrickLabels, std::less<BrickCoord>, ShardXyz>;
    using SharedRevisionMap = SharedMap<BrickCoord, Revision, quarn_voxel::CanonicalLess, ShardZyx>;
    /// In (z, y, x) order, the order of the read token.
    using RefMap = SharedMap<BrickCoord, std::uint32_t, quarn_voxel::CanonicalLess, ShardZyx>;
    using NodeIndex = SharedMap<NodeKey, std::uint32_t, std::less<NodeKey>, ShardXyz>;

    const NodeSlots& nodes() const { return m_nodes; }
    const std::vector<std::uint32_t>& free_slots() const { return m_free_slots; }
    const SharedVector<NeighbourList>& neighbours() const { return m_neighbours; }
    const std::vector<StructuralComponent>& components() const { return m_components; }
    const std::vector<std::uint32_t>& component_of() const { return m_component_of; }
    const std::optional<ScanState>& pending() const { return m_pending; }
    VolumeId volume() const { return m_volume; }
    std::int64_t support_row() const { return m_support_row; }
    const LabelMap& labels() const { return m_labels; }
    const SharedRevisionMap& revisions() const { return m_revisions; }
    const RefMap& absent_refs() const { return m_absent_refs; }
    const RefMap& failed_refs() const { return m_failed_refs; }
    const NodeIndex& node_index() const { return m_node_index; }
    const std::set<BrickCoord>& dirty() const { return m_dirty; }
    bool absent_is_open() const { return m_absent_is_open; }
    const Stamps& stamps() const { return m_stamps; }

private:
    static std::expected<StructureIndex, ScanStop> build_with(const Volume& volume, std::int64_t support_row,
                                                              bool absent_is_open, Stamps stamps,
                                                              const CancelFlag& cancel, SharedLabels* cache);
    std::expected<void, ScanStop> scan(const CancelFlag& cancel, std::uint64_t budget, std::optional<ScanState> saved);
    void finish_scan(ScanState& state);
    void remove_brick_nodes(BrickCoord brick);
    void create_brick_nodes(const Volume& volume, BrickCoord brick, const BrickLabels& labels);
    std::uint32_t slot_of(const NodeKey& key) const;
    struct NodeShape;
    std::vector<NodeShape> node_shapes(std::span<const BrickCoord> bricks) const;
    std::vector<quarn_jobs::AccessToken> token_list_from_tables() const;
    std::optional<quarn_jobs::AccessToken> token_of_brick(const BrickCoord& coord) const;
    void refresh_token_list();

    // The tables a copy shares with its original until it writes them; the scan's results below
    // are rewritten by every scan and copied whole.
    NodeSlots m_nodes;
    std::vector<std::uint32_t> m_free_slots;
    SharedVector<NeighbourList> m_neighbours;
    std::vector<StructuralComponent> m_components;
    std::vector<std::uint32_t> m_component_of;
    std::optional<ScanState> m_pending;
    VolumeId m_volume;
    std::int64_t m_support_row = 0;
    LabelMap m_labels;
    SharedRevisionMap m_revisions;
    RefMap m_absent_refs;
    RefMap m_failed_refs;
    NodeIndex m_node_index;
    std::set<BrickCoord> m_dirty;
    bool m_absent_is_open = false;
    // The components and their slots are those of a finished scan of the graph as it is.
    bool m_scan_current = false;
    // The read token's list as it was made last, shared between copies, and the bricks whose
    // tokens may have changed since (sorted after each finished update); a read applies them.
    std::shared_ptr<const std::vector<quarn_jobs::AccessToken>> m_token_list;
    std::vector<BrickCoord> m_token_changes;
    Stamps m_stamps{};

    // Reused between scans so that a large graph does not fault fresh pages in on every edit; a
    // copy starts without them.
    ScratchBuffer<std::vector<StructuralComponent>> m_spare_components;
    ScratchBuffer<std::vector<std::pair<std::uint16_t, std::uint16_t>>> m_link_pairs;
};

} // namespace quarn_structure
