// A shared library loaded at run time (dlopen). A SharedLibrary owns its handle and gives it
// back when closed or destroyed; it is used by one thread at a time. The library's code stays
// mapped after the last handle goes (RTLD_NODELETE): state it keeps for the whole process
// (its trace tables) would otherwise be lost, and made anew, at every load.
#pragma once

#include <string>

namespace qb::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary() { Close(); }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library file at the absolute path, binding every symbol at once. A process
  // that runs as root must not run code others can change, so the file must be a regular
  // file (not a link) and it and its folder owned by root or this process's user and
  // writable by no one else (by their group only when that is root's or this process's).
  // A path loaded before is not read again while the process runs. 0, or an errno value
  // (EPERM for a file or folder that fails the check); ErrorText() then says why.
  int Open(const std::string& path);
  // Loads a library of the system by its file name (no folder), found where the loader finds
  // the program's own libraries; for a library only some runs need, so that the others do not
  // map it and what it pulls in. 0, or ENOENT (ErrorText() says why).
  int OpenSystem(const std::string& name);
  // The address of an exported symbol, or nullptr.
  void* FindSymbol(const char* name) const;
  bool IsOpen() const { return m_handle != nullptr; }
  // Gives the handle back; the library's symbols must no longer be used through it.
  void Close();
  const std::string& ErrorText() const { return m_error; }

 private:
  // dlopen of file, kept loaded for the process's life; 0, or failure with ErrorText() set.
  int Load(const std::string& file, int failure);

  void* m_handle = nullptr;
  std::string m_error;
};

}  // namespace qb::platform
