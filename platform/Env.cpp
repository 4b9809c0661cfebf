/*
 * Forwards each operation to the free function of the same name in qb::platform and returns its
 * result unchanged. Env holds no data, so the one object Default hands out can serve all callers.
 * A class derived from Env changes only the methods it overrides; the others still reach the real
 * system.
 */
#include "platform/Env.h"

#include "platform/Clock.h"
#include "platform/FileAttributes.h"
#include "platform/SparseFile.h"
#include "platform/UserFolder.h"

namespace qb::platform {

// The first call builds the object; the language makes threads that arrive meanwhile wait for it.
Env& Env::Default() {
  // Never destroyed: objects that outlive main's end may still ask it.
  static Env* const env = new Env;
  return *env;
}

// The qualified name is needed here and below: inside the class the bare name finds the method
// itself, which would call itself without end.
int64_t Env::WallSeconds() { return qb::platform::WallSeconds(); }

uint64_t Env::MonotonicMs() { return qb::platform::MonotonicMs(); }

uint64_t Env::MonotonicUs() { return qb::platform::MonotonicUs(); }

void Env::SleepMs(uint32_t ms) { qb::platform::SleepMs(ms); }

FileHandle Env::OpenFile(const std::string& path, int flags, mode_t mode) {
  return qb::platform::OpenFile(path, flags, mode);
}

ssize_t Env::ReadSome(int fd, void* buf, size_t size) { return qb::platform::ReadSome(fd, buf, size); }

ssize_t Env::ReadFullAt(int fd, void* buf, size_t size, uint64_t offset) {
  return qb::platform::ReadFullAt(fd, buf, size, offset);
}

// The free function is given no Env, so overriding OpenFile or ReadSome does not change what this
// reads.
bool Env::ReadFileToString(const std::string& path, std::string& out) {
  return qb::platform::ReadFileToString(path, out);
}

bool Env::WriteAll(int fd, const void* buf, size_t size) { return qb::platform::WriteAll(fd, buf, size); }

// Passes claim on without calling it, so an override has to call it itself if its callers count on
// that.
int Env::WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                           const std::function<int(uint64_t bytes)>& claim) {
  return qb::platform::WriteKeepingHoles(fd, offset, data, length, claim);
}

bool Env::TruncateFile(int fd, uint64_t size) { return qb::platform::TruncateFile(fd, size); }

bool Env::SyncFile(int fd) { return qb::platform::SyncFile(fd); }

bool Env::SyncParentDir(const std::string& path) { return qb::platform::SyncParentDir(path); }

int64_t Env::FileSizeOf(int fd) { return qb::platform::FileSizeOf(fd); }

bool Env::IsRegularFile(int fd) { return qb::platform::IsRegularFile(fd); }

uint32_t Env::FileAttributesOf(const std::string& path) { return qb::platform::FileAttributesOf(path); }

bool Env::StatUserPath(const std::string& path, struct statx& out, unsigned mask) {
  return qb::platform::StatUserPath(path, out, mask);
}

bool Env::GetFileIdentity(const std::string& path, FileIdentity& out) {
  return qb::platform::GetFileIdentity(path, out);
}

int Env::GetFreeSpace(int fd, FreeSpace& out) { return qb::platform::GetFreeSpace(fd, out); }

bool Env::RemoveFile(const std::string& path) { return qb::platform::RemoveFile(path); }

int Env::MoveFileReplace(const std::string& from, const std::string& to) {
  return qb::platform::MoveFileReplace(from, to);
}

}  // namespace qb::platform
