// Catalogue copies and restore listings as the catalogue loads them; a copy that loads is
// saved and must load again.
#include "FuzzSupport.h"
#include "catalog/CFileList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qb::fuzz::WriteInput("BackupData1.dat", qb::fuzz::View(data, size));
  CFileList list;
  if (list.ReallyLoadFromFile(path) != 0) return 0;
  const std::string saved = qb::fuzz::Root() + "/saved.dat";
  if (list.Flush(saved.c_str(), false, false) != 0) return 0;
  CFileList again;
  if (again.ReallyLoadFromFile(saved) != 0) __builtin_trap();
  return 0;
}
