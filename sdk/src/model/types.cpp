#include "model/types.hpp"

#include <fmt/format.h>

namespace orvik::model {

std::string key_config_repr(const KeyConfigRecord& k) {
  return fmt::format("KeyConfig(single_tap={}, double_tap={}, triple_tap={}, slide_mode={})", k.single_tap, k.double_tap,
                     k.triple_tap, k.slide_mode);
}

}  // namespace orvik::model
