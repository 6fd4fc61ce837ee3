// Runs a short SciPy script and reads the JSON it writes: reference values computed in the
// test run itself, so the comparison never depends on numbers pasted into the source.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvik::testing {

// The script receives the output path as sys.argv[1]. Returns null JSON when Python fails.
inline nlohmann::json run_scipy(const std::string& script) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const auto dir = fs::temp_directory_path() / ("orvik_scipy_" + std::to_string(rd()));
  fs::create_directories(dir);
  const auto py = dir / "ref.py";
  const auto out = dir / "ref.json";
  {
    std::ofstream f(py);
    f << script;
  }
  const std::string cmd = "/usr/bin/python3 '" + py.string() + "' '" + out.string() + "' 2>&1";
  std::string log;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) log += buf;
    if (pclose(p) != 0) {
      fprintf(stderr, "reference script failed:\n%s\n", log.c_str());
      fs::remove_all(dir);
      return nullptr;
    }
  }
  std::ifstream f(out);
  nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
  fs::remove_all(dir);
  return j.is_discarded() ? nlohmann::json() : j;
}

inline std::vector<double> as_doubles(const nlohmann::json& j) { return j.get<std::vector<double>>(); }

}  // namespace orvik::testing
