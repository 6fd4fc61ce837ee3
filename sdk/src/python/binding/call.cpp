/*
 * Turns the pending Python error into text and logs it, so an exception from a callback goes no
 * further.
 */
#include "python/binding/call.hpp"

#include "log/log.hpp"
#include "python/binding/error.hpp"

namespace orvik::python {

std::string take_error_text() {
  Error e = Error::fetch();
  return describe_exception(e.exception.get());
}

void log_callback_error(std::string_view name) {
  log::error("orvik_sdk::python::callbacks", "Error calling {}: {}", name, take_error_text());
}

}  // namespace orvik::python
