// read_regular_file: what a careless caller may pass as a model or firmware path.
#include "common/bounded_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvik {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadFailure::Kind;

// Runs read_regular_file on real files and paths: whole reads up to a byte limit, refusal above
// it, and refusal of paths that don't lead to a regular file. SetUp gives the running test its own
// directory, named after the process id and the test so that parallel runs stay apart, and
// TearDown deletes it. The parameterised suite reuses this fixture and checks the kind and text of
// the failure.
class BoundedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bounded_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Parameterised test names contain a slash, so the path can be more than one level deep.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Byte i holds the low 8 bits of i * 7. The stream is closed on return, so the caller finds the
  // data on disk.
  std::string write(const std::string& name, std::size_t size) {
    const auto path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }

  fs::path dir_;
};

TEST_F(BoundedFile, ReadsARegularFileWholeUpToTheLimitInclusive) {
  const auto path = write("ten.bin", 10);
  auto got = read_regular_file(path, 10);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 10u);
  // Byte 3 is 3 * 7 = 21.
  EXPECT_EQ((*got)[3], static_cast<std::uint8_t>(21));
  auto empty = read_regular_file(write("empty.bin", 0), 10);
  // An empty file is a success with no bytes, not a failure.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BoundedFile, RefusesAFileOverTheLimitWithItsSize) {
  auto got = read_regular_file(write("eleven.bin", 11), 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::TooLarge);
  EXPECT_EQ(got.error().size, 11u);
}

// `name` selects the setup, and a name without a branch of its own, such as "/dev/zero", is itself
// the path.
struct Refused {
  const char* name;
  Kind kind;
  const char* text;
};

class BoundedFileRefuses : public BoundedFile, public ::testing::WithParamInterface<Refused> {};

TEST_P(BoundedFileRefuses, WithoutReadingOrWaiting) {
  const Refused& c = GetParam();
  std::string path;
  if (std::string(c.name) == "nul") {
    write("fw", 4);  // open() of the cut path would succeed on this file
    // The explicit length 5 keeps the leading NUL, where a plain literal would end.
    path = (dir_ / "fw").string() + std::string("\0.bak", 5);
  } else if (std::string(c.name) == "fifo") {
    path = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // no writer: a blocking open would never return
  } else if (std::string(c.name) == "missing") {
    path = (dir_ / "nope").string();
  } else if (std::string(c.name) == "directory") {
    path = dir_.string();
  } else {
    path = c.name;
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = read_regular_file(path, 1u << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, c.kind);
  EXPECT_EQ(got.error().text, c.text);
}

// A directory can be opened for reading and fails at the read, hence Kind::Read.
INSTANTIATE_TEST_SUITE_P(
    Paths, BoundedFileRefuses,
    ::testing::Values(Refused{"nul", Kind::Open, "path contains a NUL character"},
                      Refused{"missing", Kind::Open, "No such file or directory"},
                      Refused{"directory", Kind::Read, "Is a directory"},
                      Refused{"fifo", Kind::NotRegular, "not a regular file"},
                      Refused{"/dev/zero", Kind::NotRegular, "not a regular file"}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores here, so "/dev/zero" becomes
      // "_dev_zero".
      std::string n = info.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace orvik
