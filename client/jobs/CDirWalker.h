// A depth-first walk over a folder tree that shows every folder and file to a visitor, and the
// visitor that deletes what it is shown. Links are never followed: a link is shown as a file.
// Not thread-safe; one walk runs on one thread.
#pragma once

#include <string>

namespace QuilletBackup_Client {

class CStorageVisitor {
 public:
  virtual ~CStorageVisitor() = default;
  // Called before a folder's entries; non-zero skips its contents.
  virtual int EnterDirectory(const std::string& folder) = 0;
  // Called after a folder's entries, also after a skipped folder.
  virtual void LeaveDirectory(const std::string& folder) = 0;
  // Called for each entry of a folder that is not a folder.
  virtual void VisitFile(const std::string& folder, const std::string& name) = 0;
};

// Deletes every file it visits and, with deleteFolders set, every folder it leaves; failures
// are reported on the standard output and the walk goes on.
class CDeleteVisitor : public CStorageVisitor {
 public:
  explicit CDeleteVisitor(int deleteFolders) : m_deleteFolders(deleteFolders) {}

  int EnterDirectory(const std::string&) override { return 0; }
  void LeaveDirectory(const std::string& folder) override;
  void VisitFile(const std::string& folder, const std::string& name) override;

 private:
  int m_deleteFolders;
};

class CDirWalker {
 public:
  // visitor is not owned and may be null.
  CDirWalker(const std::string& root, CStorageVisitor* visitor);

  // False when the root is not an existing folder; otherwise walks it and answers true.
  bool Walk();

 private:
  void WalkFolder(const std::string& folder);

  std::string m_root;
  CStorageVisitor* m_visitor;
};

}  // namespace QuilletBackup_Client
