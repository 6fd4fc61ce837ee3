// The embedded meditation model: tools/meditation_model/meditation.tflite assembled into
// read-only data, so the C library can use it in place for the life of the process.
#include <cstddef>

#include "algo/backend.hpp"

// 16-byte alignment lets both backends read the float buffers inside the model directly.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl orvik_meditation_model_begin\n.hidden orvik_meditation_model_begin\n"
    "orvik_meditation_model_begin:\n"
    ".incbin \"" ORVIK_MEDITATION_MODEL_PATH "\"\n"
    ".globl orvik_meditation_model_end\n.hidden orvik_meditation_model_end\n"
    "orvik_meditation_model_end:\n"
    ".balign 16\n"
    ".globl orvik_meditation_model_size\n.hidden orvik_meditation_model_size\n"
    "orvik_meditation_model_size:\n"
    ".quad orvik_meditation_model_end - orvik_meditation_model_begin\n"
    ".previous\n");

extern "C" __attribute__((visibility("hidden"))) const unsigned char orvik_meditation_model_begin[];
extern "C" __attribute__((visibility("hidden"))) const std::size_t orvik_meditation_model_size;

namespace orvik::algo {

std::span<const std::uint8_t> meditation_model_bytes() {
  return {orvik_meditation_model_begin, orvik_meditation_model_size};
}

}  // namespace orvik::algo
