/*
 * Turns a receive status into a short text for logs; a value outside the enumerators leaves the
 * switch and comes back as "unknown".
 */
#include "runtime/parked_handler.hpp"

namespace orvik::runtime {

std::string recv_status_text(RecvStatus status) {
  switch (status) {
    case RecvStatus::Value: return "value received";
    case RecvStatus::Closed: return "channel closed";
    case RecvStatus::TimedOut: return "deadline has elapsed";
    case RecvStatus::Cancelled: return "receive cancelled";
    case RecvStatus::Lagged: return "receiver lagged";
  }
  return "unknown";
}

}  // namespace orvik::runtime
