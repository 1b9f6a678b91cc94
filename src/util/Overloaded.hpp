#pragma once

namespace kestro {

// A visitor built from lambdas, one per alternative: std::visit(Overloaded{...}, value).
template <typename... Cases> struct Overloaded : Cases... {
  using Cases::operator()...;
};
template <typename... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace kestro
