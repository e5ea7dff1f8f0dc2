// The ledger's row builders, shared by its source and its tests.
#pragma once

#include <optional>
#include <string>

#include "engine/records.hpp"
#include "util/json_text.hpp"

namespace quorvane::engine {

namespace detail {
// The name a candidate is recorded under: its transform's name, else the transform's type name; "" without
// one.
std::string transform_name(const std::optional<Candidate>& candidate);
// The row of one episode, members in the ledger's order.
util::Json ledger_row(const Episode& ep);
}  // namespace detail

}  // namespace quorvane::engine
