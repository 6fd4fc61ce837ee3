// Reads a whole file that must be a regular file of bounded size: the size is known from
// fstat before anything is read, so a device, a FIFO or a huge file costs no memory or wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace orvik {

struct FileReadFailure {
  enum class Kind { Open, NotRegular, TooLarge, Read };
  Kind kind;
  std::string text;         // the system's error text, or what was refused
  std::uint64_t size = 0;   // TooLarge: the file's size
};

// Opens without blocking (a FIFO without a writer is refused, not waited for), refuses a
// path with a NUL character (as an Open failure), anything but a regular file, and a file
// larger than `max_bytes`; never reads more than the size found at open.
Result<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(const std::string& path,
                                                                     std::uint64_t max_bytes);

}  // namespace orvik
