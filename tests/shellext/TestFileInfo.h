// A file object as the file manager hands it to extensions: a GObject implementing the file
// info interface over a location, with a directory flag, the emblems added to it and the
// number of invalidations. Files made here are what the library's lookup hook finds, as the
// file manager's own files are. Main thread only.
#pragma once

#include <nautilus-extension.h>

#include <string>
#include <vector>

namespace qb::test {

// A file at a local path; the lookup hook finds it while it lives.
NautilusFileInfo* NewTestFile(const std::string& path, bool directory);
// A file with a location but no local path (another machine's, by URI).
NautilusFileInfo* NewTestFileForUri(const std::string& uri);

std::vector<std::string> EmblemsOf(NautilusFileInfo* file);
int InvalidationsOf(NautilusFileInfo* file);

// Points the library's lookup hook at the files made above, as the file manager points it
// at its own.
void InstallFileLookup();

}  // namespace qb::test
