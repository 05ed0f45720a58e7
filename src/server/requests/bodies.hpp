#pragma once
// The JSON request bodies of the API and their decoders.
//
// A record is read from a JSON object (keys matched exactly, in any order, unknown keys
// skipped, a key given twice refused) or from a JSON array with one element per field
// in declared order (optional fields included, as null). Outcomes:
//   400  not valid UTF-8; malformed JSON (syntax, premature end, anything but blanks,
//        tabs, CR or LF after the value, empty body); nesting deeper than kMaxJsonDepth;
//        an array-form record with more elements than fields; a number beyond the range
//        of a double (1e400).
//   422  well-formed JSON that does not fit: wrong JSON type, missing or duplicate field,
//        too few array elements, an integer written with fraction or exponent or out of
//        its field's range, a refused IP network or date-time, null where a record is due;
//        a jail name that no agent can apply (see valid_jail_name in core/ban_text.hpp),
//        a description over kMaxDescriptionLength bytes.
//   500  memory ran out while parsing.
// Where a body has several faults, the first found wins: the record's shape (array
// length, duplicate keys, missing fields) first, then the fields in declared order.

#include "core/ban_text.hpp"
#include "core/datetime.hpp"
#include "core/ip_network.hpp"
#include "database/records.hpp"
#include "web/refusal.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::server {

// Refused inputs carry the status that ends the request (one vocabulary with the web layer).
using web::Input;
using web::Refusal;

// Objects and arrays nested this many levels deep (the record itself counting as one) are
// read; a body nested deeper than one level more is refused with 400.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The records are plain values shared with the ban store.
using db::AddRequest;
using db::ClientVersion;
using db::ConfirmRequest;
using db::ListChangesRequest;
using db::RemoveRequest;

// Each takes the complete body bytes (the size limit is checked before).
Input<AddRequest> decode_add_request(std::string_view body);
Input<RemoveRequest> decode_remove_request(std::string_view body);
Input<ListChangesRequest> decode_list_changes_request(std::string_view body);
Input<ConfirmRequest> decode_confirm_request(std::string_view body);
// POST /changes from a request whose wait the service honours: also reads "confirm" (object
// form only; a list of 64-bit integers, null or absent for none; refused with 422 when
// given twice or malformed). decode_list_changes_request never looks at that key.
Input<ListChangesRequest> decode_waiting_list_changes_request(std::string_view body);

}  // namespace qv::server
