// The console's test commands on the backup client, for a developer who runs the service
// with "-d": "a" forces a new log-in, "c" cancels the current job, "d" reports the test file
// deleted on disk, "l" fetches the listing of "/" into the listing file, "r" restores a
// version of the test file to the restore file, "s" asks for the test file's versions. Each
// traces the client's result by its name and changes nothing else. Not thread-safe: the
// console thread runs them one at a time.
#pragma once

#include <functional>
#include <string>

namespace QuilletBackup_Client {
class CBackupClient;
}

// The fixed files of the commands, in the folder "ConsoleTest" of the data folder.
struct ConsoleTestFiles {
  std::string folder;
  std::string test;      // "test.txt"
  std::string restored;  // "restored.txt"
  std::string listing;   // "listing.dat"

  static ConsoleTestFiles In(const std::string& appDataDir);
};

// Prints a question and reads the answer line; false when no answer came.
using ConsoleAsk = std::function<bool(const char* question, std::string& answer)>;

bool IsClientTestKey(int key);

// Runs the command of key ("l" and "r" ask their question first).
void RunClientTestKey(QuilletBackup_Client::CBackupClient& client, int key,
                      const ConsoleTestFiles& files, const ConsoleAsk& ask);
