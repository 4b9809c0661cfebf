// A fresh temporary folder, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace qb::test {

class TempDir {
 public:
  // Creates a folder under base (default: $QB_ROOT/tmp, else /tmp).
  explicit TempDir(const std::string& base = std::string());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& Path() const { return m_path; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Removes a tree without following links.
void RemoveTree(const std::string& path);

// Lets others pass through folder and every folder above it, as the folders above a home do:
// search for its group and others is added where either lacks it. False when one cannot be
// seen or changed.
bool LetOthersPassThrough(const std::string& folder);

// Writes text to a file (created or truncated); true on success.
bool WriteTextFile(const std::string& path, const std::string& text);
// Reads a whole file, "" when missing.
std::string ReadTextFile(const std::string& path);

}  // namespace qb::test
