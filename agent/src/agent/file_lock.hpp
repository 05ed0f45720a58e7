#pragma once
// An advisory lock (flock) on a lock file, held for the life of the object. The kernel
// drops it when the process ends, however it ends.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::agent {

class FileLock {
 public:
  enum class Mode { shared, exclusive };

  // Waits for the lock.
  static result<FileLock> acquire(const std::filesystem::path& path, Mode mode = Mode::exclusive);
  // nullopt when another holder has it.
  static result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path,
                                                     Mode mode = Mode::exclusive);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `data` to `path` through a temporary file in the same directory: write, fsync,
// rename, fsync of the directory. A reader sees the old content or the new, never a part.
result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data);

// Writes `data` to a new hidden temporary file in `dir` and fsyncs it (unless `sync` is
// false); returns its path.
result<std::filesystem::path> write_temp_file(const std::filesystem::path& dir, std::string_view data,
                                              bool sync = true);

// Replaces `path` with `data` through a temporary file and a rename, without any fsync:
// readers see the old content or the new; a crash of the machine may leave it empty.
// For many small files that one sync_directory makes durable together.
result<void> replace_file_unsynced(const std::filesystem::path& path, std::string_view data);

// Appends `data` to `path` (created with mode 0600 when missing) and fdatasyncs it.
result<void> append_synced(const std::filesystem::path& path, std::string_view data);

// fsync of a directory, so that a rename or unlink in it survives a crash.
result<void> sync_directory(const std::filesystem::path& dir);

// Creates the directory (and parents) with mode 0700 when missing.
result<void> ensure_directory(const std::filesystem::path& dir);

}  // namespace qv::agent
