/*
 * Accepts or refuses a jail name by length, first character and an ASCII-only character test, so
 * the process locale has no influence on the verdict.
 */
#include "core/ban_text.hpp"

#include <algorithm>

namespace qv {
namespace {

bool jail_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

bool valid_jail_name(std::string_view jail) noexcept {
  if (jail.empty() || jail.size() > kMaxJailLength || jail.front() == '.' || jail.front() == '-') return false;
  return std::all_of(jail.begin(), jail.end(), jail_char);
}

}  // namespace qv
