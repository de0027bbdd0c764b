#pragma once
// Why a structural search stopped early, and the flag that asks it to stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quarn_structure {

enum class ScanStop : std::uint8_t { Cancelled = 0, BudgetExhausted = 1 };

/// "structural search was cancelled" /
/// "structural search reached its work budget; call resume() to continue".
std::string_view to_string(ScanStop stop);

/// A boolean shared by handle: any thread may set it; searches read it before each brick they
/// relabel and before each component they start.
class CancelFlag {
public:
    /// A flag that is not set.
    static CancelFlag create() { return CancelFlag(); }

    void cancel() const { m_flag->store(true, std::memory_order_relaxed); }
    bool is_cancelled() const { return m_flag->load(std::memory_order_relaxed); }

private:
    CancelFlag() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace quarn_structure
