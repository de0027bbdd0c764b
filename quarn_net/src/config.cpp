#include <quarn_net/config.hpp>

#include <cstdlib>

namespace quarn_net {

std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

NetConfig NetConfig::from_env() {
    NetConfig config;
    if (const char* raw = std::getenv(kHandshakeTimeoutVariable)) {
        auto ms = parse_u64_strict(raw);
        if (ms && *ms != 0) {
            // Beyond what nanoseconds can hold the budget is effectively unbounded.
            constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(INT64_MAX / 1'000'000);
            config.handshake_timeout = *ms > kMaxMs ? std::chrono::nanoseconds::max()
                                                    : std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
        }
    }
    return config;
}

} // namespace quarn_net
