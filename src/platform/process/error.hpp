// The process layer's own failures, as error codes beside the operating system's.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace tolvane::process {

enum class errc {
  // The operation needs a running (or ended) child, and start() has not succeeded.
  not_started = 1,
  // start() was called on a child that already runs or ran.
  already_started,
  // The child has been reaped: its pid may belong to another process by now, so nothing is sent.
  already_finished,
  // The pipe is being drained in the background; its data is available through readRest() only.
  draining,
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace tolvane::process

template <>
struct boost::system::is_error_code_enum<tolvane::process::errc> : std::true_type {};
