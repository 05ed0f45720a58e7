#pragma once
// The texts a ban carries to every agent of the fleet, whoever reports it.

#include <cstddef>
#include <string_view>

namespace qv {

// A ban is handed to every agent of the fleet, so its jail must be one that every agent
// can apply: 1 to kMaxJailLength letters, digits, '_', '.' or '-', not starting with '.'
// or '-' (what agents accept as a jail name).
inline constexpr std::size_t kMaxJailLength = 64;
bool valid_jail_name(std::string_view jail) noexcept;

// The free text of a ban, stored and handed on as it is.
inline constexpr std::size_t kMaxDescriptionLength = 1024;

}  // namespace qv
