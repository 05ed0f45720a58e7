#pragma once
// A refused request input: the HTTP status to answer with and a short reason for the log.

#include <boost/system/result.hpp>

#include <string>
#include <utility>

namespace qv::server {

struct Refusal {
  // Declared constructors keep Refusal from being built out of a value type (an int would
  // otherwise initialise it as an aggregate), so Outcome<T> never confuses the two.
  Refusal() = default;
  explicit Refusal(unsigned status_, std::string reason_)
      : status(status_), reason(std::move(reason_)) {}

  unsigned status = 400;
  std::string reason;  // for the log only, never sent to the caller
};

// Found by boost::system::result<T, Refusal>::value() through ADL.
[[noreturn]] void throw_exception_from_error(const Refusal& r, const boost::source_location& loc);

// Either the input's value or the refusal.
template <class T>
using Outcome = boost::system::result<T, Refusal>;

}  // namespace qv::server
