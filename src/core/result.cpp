/*
 * Turns value() on a failed result into an exception.
 */
#include "core/result.hpp"

#include <stdexcept>

namespace qv {

// Carries only the text; the error's kind is lost.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace qv
