/*
 * Checks the plain data types of an update and its checksum functions directly, with no device and
 * no run. Texts, numbers and defaults are pinned one by one, because callers and users see them.
 * The statistics store only counters and a start time and work out percentage, speed and remaining
 * time on each call, so those tests set the fields and allow for the clock moving on. The digests
 * are held against published vectors and then against Python on a larger image.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dfu/checksum.hpp"
#include "dfu/progress.hpp"

namespace {

using namespace std::chrono_literals;
using orvik::dfu::DfuError;
using orvik::dfu::DfuProgress;
using orvik::dfu::DfuState;
using orvik::dfu::DfuStats;

// `value` pins the number behind each state, so reordering the enum fails here even if the texts
// still match.
struct StateCase {
  DfuState state;
  int value;
  const char* text;
};

class DfuStateText : public ::testing::TestWithParam<StateCase> {};

TEST_P(DfuStateText, ShowsItsTextAndKeepsItsNumber) {
  const auto& c = GetParam();
  EXPECT_EQ(orvik::dfu::dfu_state_text(c.state), c.text);
  EXPECT_EQ(static_cast<int>(c.state), c.value);
}

INSTANTIATE_TEST_SUITE_P(All, DfuStateText,
                         ::testing::Values(StateCase{DfuState::LoadingFile, 0, "Loading File"},
                                           StateCase{DfuState::CalculatingChecksums, 1, "Calculating Checksums"},
                                           StateCase{DfuState::Starting, 2, "Starting"},
                                           StateCase{DfuState::Uploading, 3, "Uploading"},
                                           StateCase{DfuState::Verifying, 4, "Verifying"},
                                           StateCase{DfuState::Rebooting, 5, "Rebooting"},
                                           StateCase{DfuState::Completed, 6, "Completed"},
                                           StateCase{DfuState::Failed, 7, "Failed"},
                                           StateCase{DfuState::Aborted, 8, "Aborted"}));

struct ErrorCase {
  DfuError error;
  const char* text;
};

class DfuErrorText : public ::testing::TestWithParam<ErrorCase> {};

// The payload "P {} %s" shows that the text is put in as it stands and is not read as a format
// string. An empty payload still keeps the prefix with its trailing space.
TEST_P(DfuErrorText, DisplaysPayloadUnchanged) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    All, DfuErrorText,
    ::testing::Values(
        ErrorCase{DfuError::file_not_found("/x/fw.bin: No such file or directory"),
                  "File not found: /x/fw.bin: No such file or directory"},
        ErrorCase{DfuError::file_read_failed("Is a directory"), "Failed to read file: Is a directory"},
        ErrorCase{DfuError::invalid_firmware("File is empty"), "Invalid firmware: File is empty"},
        ErrorCase{DfuError::device_not_connected(), "Device not connected"},
        ErrorCase{DfuError::device_error("P {} %s"), "Device error: P {} %s"},
        ErrorCase{DfuError::device_error(""), "Device error: "},
        ErrorCase{DfuError::timeout(), "Timeout waiting for device response"},
        ErrorCase{DfuError::aborted(), "DFU aborted by user"},
        ErrorCase{DfuError::checksum_mismatch(), "Checksum mismatch"},
        ErrorCase{DfuError::io("Permission denied"), "IO error: Permission denied"},
        ErrorCase{DfuError::other("x"), "Other error: x"},
        ErrorCase{DfuError::already_running("hs-1"), "An update of device hs-1 is already running"}));

TEST(DfuConfig, Defaults) {
  orvik::dfu::DfuConfig c;
  EXPECT_EQ(c.segment_size, 1024u);
  EXPECT_EQ(c.segment_delay_ms, 35u);
  EXPECT_EQ(c.response_timeout_ms, 5000u);
  EXPECT_EQ(c.max_retries, 3u);
}

// Both the file size and the byte counters are 0 here, so every quotient has to be guarded and
// give 0, not NaN or infinity.
TEST(DfuStats, FreshStatisticsGiveZeroes) {
  DfuStats s;
  EXPECT_TRUE(s.md5_hash.empty());
  EXPECT_TRUE(s.sha256_hash.empty());
  EXPECT_EQ(s.file_size, 0u);
  EXPECT_EQ(s.percentage(), 0.0);
  EXPECT_EQ(s.speed_bps(), 0.0);
  EXPECT_EQ(s.eta_secs(), 0.0);
  EXPECT_GE(s.elapsed_secs(), 0.0);
}

struct StatsCase {
  // `start_offset` is where this upload began. Speed counts only the bytes gained since then,
  // while the percentage counts everything up to `uploaded`.
  std::uint32_t file_size, uploaded, start_offset;
  double percentage;
  bool moving;    // speed and eta above 0
  bool eta_zero;  // eta exactly 0
};

class DfuStatsFigures : public ::testing::TestWithParam<StatsCase> {};

TEST_P(DfuStatsFigures, DerivedValues) {
  const auto& c = GetParam();
  DfuStats s;
  // Moving the start back by 2 s gives a known minimum for the elapsed time without a sleep.
  s.start_time = std::chrono::steady_clock::now() - 2s;
  s.file_size = c.file_size;
  s.uploaded_bytes = c.uploaded;
  s.start_offset = c.start_offset;
  EXPECT_DOUBLE_EQ(s.percentage(), c.percentage);
  const double elapsed = s.elapsed_secs();
  EXPECT_GE(elapsed, 2.0);
  // The wide upper limit only leaves room for a slow machine.
  EXPECT_LT(elapsed, 60.0);
  if (c.moving) {
    // These are unsigned values, so the difference is taken only for moving cases. For the headset
    // that stepped back, 100 - 400 would wrap to a huge number.
    const double gained = static_cast<double>(c.uploaded - c.start_offset);
    EXPECT_GT(s.speed_bps(), 0.0);
    // At least 2 s have passed, so 250 bytes give at most 125 bytes per second. The resumed case
    // gains 1000 bytes, so at most 500; counting from 0 would give about 3000 and fail here.
    EXPECT_LE(s.speed_bps(), gained / 2.0);
    EXPECT_GT(s.speed_bps(), gained / 60.0);
  } else {
    EXPECT_EQ(s.speed_bps(), 0.0);
  }
  if (c.eta_zero) {
    EXPECT_EQ(s.eta_secs(), 0.0);
  } else {
    // Remaining bytes at the measured speed.
    const double speed = s.speed_bps();
    // For the first case, 750 bytes remain at about 125 per second, so about 6 s. The clock moves
    // between the two calls, which the 5 % margin absorbs.
    EXPECT_NEAR(s.eta_secs(), (c.file_size - c.uploaded) / speed, (c.file_size - c.uploaded) / speed * 0.05);
  }
}

// The two flags are independent: in the second to last row bytes still moved, so the speed is
// above 0, yet nothing remains and the time left is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuStatsFigures,
    ::testing::Values(StatsCase{1000, 250, 0, 25.0, true, false},   // plain progress
                      StatsCase{0, 0, 0, 0.0, false, true},         // empty image: no division by zero
                      StatsCase{0, 100, 0, 0.0, true, true},        // nothing to go although bytes moved
                      StatsCase{1000, 100, 400, 10.0, false, true},  // headset stepped back: no negative speed
                      StatsCase{1000, 1000, 0, 100.0, true, true},  // offset just past the image
                      StatsCase{1000, 1200, 0, 120.0, true, true},  // beyond the image: not clamped, eta 0
                      StatsCase{10000, 6000, 5000, 60.0, true, false}));  // resumed upload

TEST(DfuStats, ElapsedOfACopyKeepsGrowing) {
  DfuStats s;
  DfuStats copy = s;
  const double first = copy.elapsed_secs();
  // The sleep lasts at least 20 ms, and the check asks for 15. A copy that had frozen its elapsed
  // time would show no gain at all.
  std::this_thread::sleep_for(20ms);
  EXPECT_GT(copy.elapsed_secs(), first + 0.015);
}

TEST(ReportDfuProgress, CallsOnceWithTheReport) {
  std::vector<DfuProgress> seen;
  // The lambda writes to a local by reference, which works because the report is delivered before
  // `report_dfu_progress` returns.
  std::optional<orvik::dfu::DfuProgressCallback> cb = [&](const DfuProgress& p) { seen.push_back(p); };
  DfuStats s;
  s.file_size = 42;
  s.md5_hash = "abc";
  orvik::dfu::report_dfu_progress(cb, DfuState::Verifying, s, "Device verifying firmware");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, DfuState::Verifying);
  EXPECT_EQ(seen[0].message, "Device verifying firmware");
  EXPECT_EQ(seen[0].stats.file_size, 42u);
  EXPECT_EQ(seen[0].stats.md5_hash, "abc");
}

// ---- digests ------------------------------------------------------------------------------

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Digests are compared as lowercase hex text, the CRC as a number.
struct DigestCase {
  std::string input;
  const char* md5;
  const char* sha256;
  std::uint32_t crc;
};

class Digests : public ::testing::TestWithParam<DigestCase> {};

// Published test vectors (RFC 1321, FIPS 180-2 examples, the CRC-32 check value).
TEST_P(Digests, MatchPublishedVectors) {
  const auto data = bytes_of(GetParam().input);
  EXPECT_EQ(orvik::dfu::md5_hex(data), GetParam().md5);
  EXPECT_EQ(orvik::dfu::sha256_hex(data), GetParam().sha256);
  EXPECT_EQ(orvik::dfu::crc32(data), GetParam().crc);
}

// The empty input matters as an edge case: it has proper MD5 and SHA-256 digests, while its CRC is
// 0.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Digests,
    ::testing::Values(
        DigestCase{"", "d41d8cd98f00b204e9800998ecf8427e",
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0x00000000u},
        DigestCase{"abc", "900150983cd24fb0d6963f7d28e17f72",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x352441C2u},
        DigestCase{"123456789", "25f9e794323b453885f5181f1b624d0b",
                   "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225", 0xCBF43926u}));

// A larger image against python3's hashlib and zlib, computed in this run.
TEST(Digests, AgreeWithPythonOnAnImage) {
  // MD5 and SHA-256 work on blocks of 64 bytes. 70000 bytes are 1093 full blocks and 48 bytes
  // more, so both the long run over blocks and the padding of a partial one are covered.
  std::vector<std::uint8_t> image(70000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7919u + (i >> 8)) & 0xff);
  const std::string path = std::string(ORVIK_BINARY_DIR) + "/dfu_digest_image.bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    // Closing flushes the buffered bytes; Python must not open the file before that.
    std::fclose(f);
  }
  // Python prints both digests and the CRC on one line. In Python 3 `zlib.crc32` is never
  // negative, so it can be read as an unsigned decimal.
  const std::string cmd = "/usr/bin/python3 -c \"import hashlib,zlib,sys;d=open(sys.argv[1],'rb').read();"
                          "print(hashlib.md5(d).hexdigest(),hashlib.sha256(d).hexdigest(),zlib.crc32(d))\" " +
                          path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char md5[64] = {}, sha[128] = {};
  unsigned long crc = 0;
  // The widths leave room for the terminating null: 32 hex digits for MD5 and 64 for SHA-256 fit
  // easily. If Python does not start or fails, fewer than three fields are read and the test stops
  // here.
  ASSERT_EQ(std::fscanf(p, "%63s %127s %lu", md5, sha, &crc), 3);
  // `pclose` also waits for the process and returns its exit status, so 0 means that Python ended
  // without an error.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(orvik::dfu::md5_hex(image), md5);
  EXPECT_EQ(orvik::dfu::sha256_hex(image), sha);
  EXPECT_EQ(orvik::dfu::crc32(image), static_cast<std::uint32_t>(crc));
  std::remove(path.c_str());
}

}  // namespace
