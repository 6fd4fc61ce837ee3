// The process-wide MTU of the link to a headset (BLE_MTU): one value for every transport,
// the built-in central's writes and the callback links alike. It is never learned from a
// platform; the application sets it when it knows the negotiated MTU.
#pragma once

#include <cstddef>

namespace orvik::link {

inline constexpr std::size_t DEFAULT_MTU = 247;
inline constexpr std::size_t MIN_MTU = 23;
inline constexpr std::size_t MAX_MTU = 517;

// The current value, read under its read lock.
std::size_t mtu();

enum class MtuStore { Stored, TooSmall, TooLarge };
// MIN_MTU..MAX_MTU is stored under the write lock; anything else changes nothing.
MtuStore store_mtu(std::size_t value);

}  // namespace orvik::link
