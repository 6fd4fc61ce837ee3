// The in-process mock headset: turns request frames into the response frames a headset
// would send, including a simulated firmware-update side that verifies the image.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvik::testing {

struct MockDfuState {
  std::string expected_md5;
  std::string expected_sha256;
  std::vector<std::uint8_t> buffer;
  std::uint32_t state = 0;  // an OtaState number
  std::uint32_t firmware_size = 0;
  std::uint32_t received_size = 0;
};

struct LockedMockDfuState {
  std::mutex mu;
  MockDfuState state;
};

// MOCK_DFU_STATE: the simulated update state behind mock_handle_command.
LockedMockDfuState& MOCK_DFU_STATE();

// The response frame to a firmware-update start, data or reboot request, or nothing for
// any other frame. The caller holds the state's lock.
std::optional<std::vector<std::uint8_t>> handle_mock_ota_command(MockDfuState& state,
                                                                 std::span<const std::uint8_t> frame);

// The response frame to any request, or nothing; never fails.
std::optional<std::vector<std::uint8_t>> mock_handle_command(std::span<const std::uint8_t> frame);

}  // namespace orvik::testing
