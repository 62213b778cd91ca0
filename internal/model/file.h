#pragma once
// An open file that closes itself, for the readers of whole files (the page
// templates, the password file, the memory figures at start). Here because
// every module that reads a file may use this one.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>

namespace model {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // Opens path for reading (close-on-exec, never as a controlling terminal,
  // without waiting: a FIFO opens at once rather than wait for a writer);
  // not IsOpen() when that fails, with errno telling why. What it opened may
  // be other than a regular file: see Regular().
  static FileDescriptor OpenForReading(const std::string& path);

  bool IsOpen() const noexcept { return fd_ >= 0; }

  // The open file's status (links followed); nothing when not open or
  // fstat fails.
  std::optional<struct stat> Stat() const;
  // Whether the open file is a regular one, the only kind whose whole
  // content ReadAll can read without waiting.
  bool Regular() const;

  // Everything from the current position to the end, or the errno of the
  // read that failed.
  std::expected<std::string, int> ReadAll() const;

 private:
  int fd_ = -1;
};

}  // namespace model
