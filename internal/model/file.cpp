/*
 * Owns a POSIX descriptor through moves and reads it whole; -1 marks an empty owner, which the
 * destructor, Stat and Regular tolerate.
 */
#include "model/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace model {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, self-assignment would close the held file and lose its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor FileDescriptor::OpenForReading(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

std::optional<struct stat> FileDescriptor::Stat() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return st;
}

bool FileDescriptor::Regular() const {
  const auto st = Stat();
  return st && S_ISREG(st->st_mode);
}

std::expected<std::string, int> FileDescriptor::ReadAll() const {
  constexpr std::size_t chunk = 1 << 16;
  std::string text;
  for (;;) {
    const std::size_t used = text.size();
    // Each pass adds room for 64 KiB, then trims to what arrived: 70,000 bytes can come as 65,536
    // and 4,464, and a third read returning 0 ends it.
    text.resize(used + chunk);
    const ssize_t n = ::read(fd_, text.data() + used, chunk);
    text.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return text;
    if (n < 0 && errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace model
