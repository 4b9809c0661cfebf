#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"

namespace qb::platform {

namespace {

// Only root, this process's user and (for group rights) root's or this process's group may
// change it.
bool OnlyTrustedCanChange(const struct stat& st) {
  const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  const bool groupTrusted = st.st_gid == 0 || st.st_gid == ::getegid();
  return ownerTrusted && (st.st_mode & S_IWOTH) == 0 &&
         ((st.st_mode & S_IWGRP) == 0 || groupTrusted);
}

}  // namespace

int SharedLibrary::Open(const std::string& path) {
  Close();
  m_error.clear();
  if (path.empty() || path[0] != '/') {
    m_error = "not an absolute path";
    return EINVAL;
  }
  struct stat file {};
  struct stat folder {};
  {
    FileHandle fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.IsOpen() || ::fstat(fd.Get(), &file) != 0 ||
        ::stat(path.substr(0, path.find_last_of('/') + 1).c_str(), &folder) != 0) {
      int err = errno;
      m_error = std::strerror(err);
      return err;
    }
  }
  // The loader opens the file again by path: with the folder closed to others as well,
  // nobody else can put another file there in between.
  if (!S_ISREG(file.st_mode) || !OnlyTrustedCanChange(file) || !OnlyTrustedCanChange(folder)) {
    m_error = "the file or its folder can be changed by others than root or this user";
    return EPERM;
  }
  ::dlerror();
  m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m_handle) {
    const char* text = ::dlerror();
    m_error = text ? text : "cannot be loaded";
    return ENOEXEC;
  }
  return 0;
}

void* SharedLibrary::FindSymbol(const char* name) const {
  return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

void SharedLibrary::Close() {
  if (m_handle) {
    ::dlclose(m_handle);
    m_handle = nullptr;
  }
}

}  // namespace qb::platform
