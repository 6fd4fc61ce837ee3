#include "common/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik {

namespace {

Err<FileReadFailure> failure(FileReadFailure::Kind kind, std::string text, std::uint64_t size = 0) {
  return Err<FileReadFailure>{FileReadFailure{kind, std::move(text), size}};
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(const std::string& path,
                                                                     std::uint64_t max_bytes) {
  using Kind = FileReadFailure::Kind;
  // open() would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) return failure(Kind::Open, "path contains a NUL character");
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return failure(Kind::Open, std::strerror(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(Kind::Read, std::strerror(errno));
  // A directory is refused with the text its read() would have given.
  if (S_ISDIR(st.st_mode)) return failure(Kind::Read, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure(Kind::NotRegular, "not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return failure(Kind::TooLarge, "file too large", size);

  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  std::size_t got = 0;
  // A file that grows while it is read is cut at the size it had at open.
  while (got < data.size()) {
    const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(Kind::Read, std::strerror(errno));
    }
    if (n == 0) break;  // shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

}  // namespace orvik
