// Test fixtures of the emotion tests, built once per test program by the Python fixture script
// (NumPy/SciPy references, scikit-learn forests, model files and their broken variants).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik::testing::emotion {

// The folder the fixture script wrote into (runs the script on first use; aborts the test
// program if it fails, since every emotion test depends on it).
const std::filesystem::path& fixture_dir();

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
std::vector<double> read_f64(const std::filesystem::path& path);
std::vector<float> read_f32(const std::filesystem::path& path);

// The interpreter with NumPy, SciPy and scikit-learn: ORVIK_PYTHON, else the build's Python.
std::string python();

}  // namespace orvik::testing::emotion
