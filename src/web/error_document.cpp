/*
 * Decides between JSON and HTML for an error answer and supplies the finished text. prefers_json
 * reduces an Accept value to two weights and compares them; its result fits the flag
 * error_document takes. error_document serves bodies from a table filled on its first call out of
 * reason_phrase and status_description, so later calls format nothing.
 */
#include "web/error_document.hpp"

#include "web/detail/text.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <array>
#include <string>

namespace qv::web {
namespace {

using detail::iequals;

// The size test comes first: for a text shorter than the tail the subtraction would wrap and
// substr would throw inside a noexcept function.
bool iends_with(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && iequals(text.substr(text.size() - tail.size()), tail);
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
bool parse_qvalue(std::string_view s, int& out) noexcept {
  // `out` is written only on success, so a caller's default survives a refused text.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return false;
  int value = (s[0] - '0') * 1000;
  if (s.size() == 1) {
    out = value;
    return true;
  }
  if (s[1] != '.' || s.size() > 5) return false;
  int scale = 100;
  // Each digit weighs a tenth of the one before: "0.25" gives 2 * 100 + 5 * 10 = 250. The length
  // limit above allows three digits at most.
  for (std::size_t i = 2; i < s.size(); ++i, scale /= 10) {
    if (s[i] < '0' || s[i] > '9') return false;
    value += (s[i] - '0') * scale;
  }
  // "1.000" passes; "1.5" adds up to 1500 and is refused.
  if (value > 1000) return false;
  out = value;
  return true;
}

// The weight a type gets: that of its most specific matching range.
struct Weight {
  int specificity = 0;  // 0 none, 1 "*/*", 2 "type/*", 3 the type itself
  int q = 0;

  void offer(int spec, int quality) noexcept {
    if (spec > specificity) {
      specificity = spec;
      q = quality;
    } else if (spec == specificity && quality > q) {
      q = quality;
    }
  }
};

}  // namespace

bool prefers_json(std::string_view accept) noexcept {
  Weight json;
  Weight html;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);

    std::size_t semi = element.find(';');
    std::string_view range = trim(element.substr(0, semi));
    std::size_t slash = range.find('/');
    // Skips empty list elements and ranges lacking a type or a subtype, such as "json" or "text/".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == range.size()) continue;
    std::string_view type = range.substr(0, slash);
    std::string_view subtype = range.substr(slash + 1);

    int q = 1000;
    bool valid = true;
    // `semi` is a position in the current `element`, so it is searched anew after each cut; npos
    // means the last parameter has been taken.
    while (semi != std::string_view::npos) {
      element.remove_prefix(semi + 1);
      semi = element.find(';');
      std::string_view param = trim(element.substr(0, semi));
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (iequals(trim(param.substr(0, eq)), "q")) {
        if (!parse_qvalue(trim(param.substr(eq + 1)), q)) valid = false;
        break;  // what follows q are accept extensions
      }
    }
    // A malformed q drops the whole range instead of leaving it at the full 1000.
    if (!valid) continue;

    if (type == "*" && subtype == "*") {
      json.offer(1, q);
      html.offer(1, q);
    } else if (subtype == "*") {
      if (iequals(type, "application")) json.offer(2, q);
      if (iequals(type, "text")) html.offer(2, q);
    } else {
      if ((iequals(type, "application") && iequals(subtype, "json")) || iends_with(subtype, "+json")) {
        json.offer(3, q);
      }
      if (iequals(type, "text") && iequals(subtype, "html")) html.offer(3, q);
    }
  }
  return json.q > html.q;
}

std::string_view reason_phrase(unsigned status) noexcept {
  namespace http = boost::beast::http;
  if (status > 999) return "Unknown Status";
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast answers a code it does not know with a text in angle brackets, which error_document
  // would put into HTML unescaped.
  if (reason.empty() || reason.front() == '<') return "Unknown Status";
  return reason;
}

std::string_view status_description(unsigned status) noexcept {
  switch (status) {
    case 400: return "The request could not be understood by the server.";
    case 401: return "The request requires valid client authentication.";
    case 403: return "The server refused to authorize the request.";
    case 404: return "The requested resource could not be found.";
    case 405: return "The method is not allowed for the requested resource.";
    case 406: return "No acceptable representation of the resource is available.";
    case 408: return "The server timed out waiting for the request.";
    case 409: return "The request conflicts with the current state of the resource.";
    case 411: return "The request must state its Content-Length.";
    case 413: return "The request body is larger than the server is willing to process.";
    case 414: return "The request target is longer than the server is willing to interpret.";
    case 415: return "The request body is in a format the server does not support.";
    case 417: return "The expectation given in the request cannot be met.";
    case 422: return "The request was well-formed but its content could not be processed.";
    case 429: return "Too many requests have been sent in a given amount of time.";
    case 431: return "The request's header fields are too large.";
    case 500: return "The server encountered an internal error while processing the request.";
    case 501: return "The server does not support the functionality required by the request.";
    case 502: return "The server received an invalid response from an upstream server.";
    case 503: return "The server is temporarily unable to handle the request.";
    case 504: return "The server did not receive a timely response from an upstream server.";
    case 505: return "The server does not support the HTTP version used in the request.";
    default: break;
  }
  // Codes without a sentence of their own get one by class: 507 the server's, 418 the request's.
  if (status >= 500) return "The server could not complete the request.";
  return "The request could not be processed.";
}

ErrorDocument error_document(unsigned status, bool json) {
  constexpr unsigned first = 400;
  constexpr unsigned count = 200;
  struct Table {
    std::array<std::string, count> json;
    std::array<std::string, count> html;
    Table() {
      for (unsigned i = 0; i < count; ++i) {
        unsigned code = first + i;
        // Reason phrases and descriptions are fixed ASCII texts without quotes or markup.
        json[i] = fmt::format(R"({{"error":{{"code":{},"reason":"{}","description":"{}"}}}})", code,
                              reason_phrase(code), status_description(code));
        html[i] = fmt::format(
            "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0} {1}</title></head>"
            "<body><h1>{0} {1}</h1><p>{2}</p></body></html>\n",
            code, reason_phrase(code), status_description(code));
      }
    }
  };
  // Initialised once even when several threads make the first call together; the bodies are not
  // changed afterwards, so views of them stay valid.
  static const Table table;
  // Clamping keeps the index within 0 to 199: 404 reads entry 4, while 302, whose subtraction
  // would wrap, becomes 500 and reads entry 100.
  if (status < first) status = 500;
  if (status >= first + count) status = 500;
  const unsigned index = status - first;
  if (json) return {"application/json", table.json[index]};
  return {"text/html; charset=utf-8", table.html[index]};
}

}  // namespace qv::web
