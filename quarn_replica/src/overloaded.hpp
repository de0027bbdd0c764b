#pragma once
// One visitor from several lambdas, for std::visit over the error variants.

namespace quarn_replica {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace quarn_replica
