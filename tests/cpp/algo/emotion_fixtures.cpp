/*
 * Runs the Python fixture script once per process, into a folder named after the process id, and
 * reads files back as raw bytes or typed arrays. The first call of fixture_dir does the work
 * behind a once flag, picks the interpreter through python() and registers the folder's removal at
 * exit; later calls return the stored path. The readers do not depend on that folder and take any
 * path.
 */
#include "emotion_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <iterator>
#include <mutex>

#include <unistd.h>

namespace orvik::testing::emotion {

// ORVIK_PYTHON, else the interpreter this build was configured with.
std::string python() {
  const char* env = std::getenv("ORVIK_PYTHON");
  if (env && *env) return env;
  std::ifstream cache(std::filesystem::path(ORVIK_BINARY_DIR) / "CMakeCache.txt");
  // "Python3_EXECUTABLE:<type>=<path>"; the type depends on how the value was given.
  const std::string key = "Python3_EXECUTABLE:";
  for (std::string line; std::getline(cache, line);) {
    // Only the first '=' splits the entry, so a path that itself contains '=' comes back whole.
    const auto eq = line.find('=');
    if (line.rfind(key, 0) == 0 && eq != std::string::npos) return line.substr(eq + 1);
  }
  return "python3";
}

const std::filesystem::path& fixture_dir() {
  static std::filesystem::path dir;
  static std::once_flag once;
  std::call_once(once, [] {
    // The process id keeps test programs that run at the same time from deleting each other's
    // references.
    dir = std::filesystem::path(ORVIK_BINARY_DIR) / "emotion_fixtures" / std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string cmd = python() + " '" ORVIK_SOURCE_DIR "/tests/data/emotion/make_fixtures.py' '" +
                            dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "emotion fixture script failed: %s\n", cmd.c_str());
      std::abort();
    }
    // The references are only needed while this program runs.
    std::atexit([] { std::filesystem::remove_all(dir); });
  });
  return dir;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
static std::vector<T> read_values(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  // Integer division drops trailing bytes that do not fill a whole T.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

std::vector<double> read_f64(const std::filesystem::path& path) { return read_values<double>(path); }
std::vector<float> read_f32(const std::filesystem::path& path) { return read_values<float>(path); }

}  // namespace orvik::testing::emotion
