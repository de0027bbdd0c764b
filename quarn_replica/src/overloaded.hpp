#pragma once
// One visitor from several lambdas, for std::visit over the error variants.

namespace quarn_replica {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Clang 16 (the fuzz builds) does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace quarn_replica
