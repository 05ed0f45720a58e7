/*
 * Holds advisory locks on lock files and writes files so that readers don't meet half-written
 * content. Both lock calls open the file through one helper and hand the descriptor to a FileLock,
 * whose destructor closes it and so ends the lock. Replacing writes fill a temporary file in the
 * target's own directory and rename it over the target; the durable variant also syncs the file
 * before the rename and the directory after it.
 */
#include "agent/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace qv::agent {

namespace {

// Takes the error number as an argument because the close or unlink that callers run first may
// overwrite errno.
Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

result<int> open_lock_file(const std::filesystem::path& path) {
  // O_CLOEXEC matters to the lock itself: a child that inherited the descriptor would share the
  // flock and keep it held after this process closed its copy.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("cannot open lock file", path, errno);
  return fd;
}

int op_for(FileLock::Mode mode) { return mode == FileLock::Mode::shared ? LOCK_SH : LOCK_EX; }

}  // namespace

result<FileLock> FileLock::acquire(const std::filesystem::path& path, Mode mode) {
  auto fd = open_lock_file(path);
  if (!fd) return fd.error();
  while (::flock(*fd, op_for(mode)) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    return io_error("cannot lock", path, err);
  }
  return FileLock(*fd);
}

result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path, Mode mode) {
  auto fd = open_lock_file(path);
  if (!fd) return fd.error();
  while (::flock(*fd, op_for(mode) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    // With LOCK_NB a lock held elsewhere shows as EWOULDBLOCK, which is an answer and not a
    // failure.
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return io_error("cannot lock", path, err);
  }
  return std::optional<FileLock>{FileLock(*fd)};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Ends the lock held so far before taking over the other one; without the self check,
    // assigning an object to itself would drop its lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

result<void> sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("cannot open directory", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("cannot sync directory", dir, err);
  return {};
}

result<void> ensure_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory keeps its mode. An error from this test is not reported here:
  // create_directories runs next and sets ec anew.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ErrorKind::io, fmt::format("cannot create directory {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  return {};
}

result<std::filesystem::path> write_temp_file(const std::filesystem::path& dir, std::string_view data, bool sync) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp = dir / fmt::format(".tmp-{}-{:016x}", ::getpid(), rng());
  // O_EXCL makes a name clash an error instead of overwriting another writer's temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("cannot create", tmp, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data: if 6 of 10 bytes go out, done becomes 6 and the next
    // round writes the remaining 4. Empty data skips the loop and leaves an empty file.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return io_error("cannot write", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_error("cannot sync", tmp, err);
  }
  // Some file systems report a delayed write error only at close, so a failure here also discards
  // the file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error("cannot close", tmp, err);
  }
  return tmp;
}

result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path dir = path.parent_path();
  auto tmp = write_temp_file(dir, data);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return io_error("cannot rename into", path, err);
  }
  // The rename has already happened, so an error from here means the new content is visible but
  // may not survive a crash.
  return sync_directory(dir);
}

result<void> append_synced(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("cannot open", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return io_error("cannot write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // An error here or in the loop can leave some or all of the data appended; nothing is rolled
  // back.
  int rc = ::fdatasync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error("cannot sync", path, err);
  return {};
}

result<void> replace_file_unsynced(const std::filesystem::path& path, std::string_view data) {
  auto tmp = write_temp_file(path.parent_path(), data, false);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return io_error("cannot rename into", path, err);
  }
  return {};
}

}  // namespace qv::agent
