// Records that Python builds itself and hands to device commands.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::model {

// Touch-key configuration: copied unmapped into the key-setting request.
struct KeyConfigRecord {
  std::uint32_t single_tap = 0;
  std::uint32_t double_tap = 0;
  std::uint32_t triple_tap = 0;
  std::uint32_t slide_mode = 0;
};

// "KeyConfig(single_tap=0, double_tap=0, triple_tap=0, slide_mode=0)"
std::string key_config_repr(const KeyConfigRecord& k);

}  // namespace orvik::model
