// The headset's own GATT service and its two characteristics, the one source of these ids.
// TX and RX are named from the headset's side: it transmits on 0002 (notify) and receives
// on 0003 (write without response).
#pragma once

#include <array>
#include <cstdint>

namespace orvik {

using Uuid128 = std::array<std::uint8_t, 16>;

inline constexpr Uuid128 HEADSET_SERVICE_UUID{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x01, 0xae, 0x20,
                                              0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02};
inline constexpr Uuid128 HEADSET_TX_CHARACTERISTIC_UUID{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x02, 0xae, 0x20,
                                                        0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02};
inline constexpr Uuid128 HEADSET_RX_CHARACTERISTIC_UUID{0x4d, 0xe5, 0xa2, 0x0c, 0x00, 0x03, 0xae, 0x20,
                                                        0xbf, 0x63, 0x02, 0x42, 0xac, 0x13, 0x00, 0x02};

}  // namespace orvik
