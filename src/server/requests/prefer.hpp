#pragma once
// The `wait` preference of a request's Prefer header (RFC 7240): how many seconds the
// client is ready to wait for an answer that has something in it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::server {

inline constexpr std::string_view kPreferHeader = "Prefer";
inline constexpr std::string_view kPreferenceAppliedHeader = "Preference-Applied";
// On every answer to a waiting POST /changes: how many carried confirmations it recorded.
inline constexpr std::string_view kConfirmedActionsHeader = "Confirmed-Actions";

// The seconds of the first `wait` preference in the header's value (names compared
// without regard to case; parameters after ';' ignored; the value a token or a quoted
// string of digits). A preference that cannot be honoured is as if it were absent
// (RFC 7240): none, no value, not a whole number of seconds, zero or negative; and so
// is a header whose list cannot be read. Values beyond `cap` come back as `cap`.
std::optional<std::uint32_t> preferred_wait(std::optional<std::string_view> prefer, std::uint32_t cap);

}  // namespace qv::server
