#pragma once
// A request input that could not be had: the status that ends the request and why. The
// web layer refuses bodies with it, the service's guards and body decoders their inputs.
// Free of Asio and Beast (and of any library) so that input parsers can use it alone.

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace qv::web {

struct Refusal {
  // Declared constructors keep a Refusal from being built out of a value type (an int
  // would otherwise initialise it as an aggregate), so Input<T> never confuses the two.
  Refusal() = default;
  explicit Refusal(unsigned status_, std::string reason_) : status(status_), reason(std::move(reason_)) {}

  unsigned status = 500;
  std::string reason;  // for the log only, never sent to the caller
};

// Found through ADL by result<T, Refusal>::value() when it holds a refusal.
[[noreturn]] inline void throw_exception_from_error(const Refusal& refusal, const boost::source_location&) {
  throw std::runtime_error("request input refused with " + std::to_string(refusal.status) + ": " + refusal.reason);
}

// The outcome of one request input: its value, or the status that ends the request.
template <class T>
using Input = boost::system::result<T, Refusal>;

}  // namespace qv::web
