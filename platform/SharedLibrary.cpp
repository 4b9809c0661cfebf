#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"

namespace qb::platform {

int SharedLibrary::Open(const std::string& path) {
  Close();
  m_error.clear();
  if (path.empty() || path[0] != '/') {
    m_error = "not an absolute path";
    return EINVAL;
  }
  // The loader opens the file again by path: with the folder closed to others as well,
  // nobody else can put another file there in between.
  if (const int rc = CheckTrustedFile(path)) {
    m_error = rc == EPERM ? "the file or its folder can be changed by others than root or this user"
                          : std::strerror(rc);
    return rc;
  }
  return Load(path, ENOEXEC);
}

int SharedLibrary::OpenSystem(const std::string& name) {
  Close();
  m_error.clear();
  if (name.empty() || name.find('/') != std::string::npos) {
    m_error = "not a library name";
    return EINVAL;
  }
  return Load(name, ENOENT);
}

int SharedLibrary::Load(const std::string& file, int failure) {
  ::dlerror();
  m_handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!m_handle) {
    const char* text = ::dlerror();
    m_error = text ? text : "cannot be loaded";
    return failure;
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
