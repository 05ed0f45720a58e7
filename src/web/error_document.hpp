#pragma once
// The default documents sent with error statuses, in JSON or HTML by the Accept header.

#include <string_view>

namespace qv::web {

// True when the Accept header value prefers a JSON type (application/json or any
// "+json" type) over HTML (text/html), weighing q-values and wildcards; a tie or no
// Accept header means HTML.
bool prefers_json(std::string_view accept) noexcept;

// The reason phrase of a status ("Not Found"); "Unknown Status" for codes without one.
std::string_view reason_phrase(unsigned status) noexcept;

// One sentence about the status.
std::string_view status_description(unsigned status) noexcept;

struct ErrorDocument {
  std::string_view content_type;
  std::string_view body;  // valid for the life of the process
};

// The document for an error status (400 to 599) in the chosen type. It carries the
// status code, the reason phrase and the description.
ErrorDocument error_document(unsigned status, bool json);

}  // namespace qv::web
