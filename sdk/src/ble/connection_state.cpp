/*
 * Translates states by name instead of by number, so Connecting becomes 1 and Disconnected 0.
 */
#include "ble/connection_state.hpp"

namespace orvik::model {

ConnectionStateValue connection_state_from_core(kx_ble_core::types::ConnectionState s) {
  using C = kx_ble_core::types::ConnectionState;
  switch (s) {
    case C::Connecting: return {1};
    case C::Connected: return {2};
    case C::Disconnecting: return {3};
    case C::Disconnected: return {0};
  }
  // A value outside the cases above counts as disconnected.
  return {0};
}

}  // namespace orvik::model
