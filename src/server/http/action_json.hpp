#pragma once
// The change feed's JSON: a compact array of {"id":..,"action":..,"ip":..,"jail":..}.

#include "database/action.hpp"

#include <string>
#include <vector>

namespace qv::server {

std::string actions_to_json(const std::vector<db::Action>& actions);

}  // namespace qv::server
