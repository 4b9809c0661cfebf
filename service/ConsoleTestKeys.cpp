/*
 * Turns one typed key into one call on the backup client and traces the result code by name where
 * the call's code is looked at. IsClientTestKey and the switch in RunClientTestKey list the same
 * keys and have to be changed together. No state is kept between commands: the paths come from
 * ConsoleTestFiles::In, which only joins names.
 */
#include "service/ConsoleTestKeys.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "client/assembly/CBackupClient.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "trace/Trace.h"

using QuilletBackup_Client::CBackupClient;
using QuilletBackup_Client::GetResultCodeName;

namespace {

constexpr size_t kMaxAnswer = 128;

void TraceResponse(int32_t code) {
  tbdprintf(TbCode(TB_INFO, 0), "response: %s\n", GetResultCodeName(code));
}

// The listing kind of the answer to "type? ": "d" 0, "u" 1, anything else 2.
int32_t ListingKind(const std::string& answer) {
  // An empty line has to be caught before answer[0] is looked at. Only the first character counts,
  // so "down" gives 0 just as "d" does.
  if (answer.empty()) return 2;
  if (answer[0] == 'd') return 0;
  if (answer[0] == 'u') return 1;
  return 2;
}

}  // namespace

ConsoleTestFiles ConsoleTestFiles::In(const std::string& appDataDir) {
  ConsoleTestFiles files;
  files.folder = MakePath(appDataDir, "ConsoleTest");
  files.test = MakePath(files.folder, "test.txt");
  files.restored = MakePath(files.folder, "restored.txt");
  files.listing = MakePath(files.folder, "listing.dat");
  return files;
}

bool IsClientTestKey(int key) {
  switch (key) {
    case 'a':
    case 'c':
    case 'd':
    case 'l':
    case 'r':
    case 's':
      return true;
  }
  return false;
}

void RunClientTestKey(CBackupClient& client, int key, const ConsoleTestFiles& files,
                      const ConsoleAsk& ask) {
  const int info = TbCode(TB_INFO, 0);
  switch (key) {
    case 'a':
      client.ForceReAuth();
      break;
    case 'c':
      tbdprintf(info, "Cancelling current job\n");
      TraceResponse(client.CancelCurrentJob());
      break;
    case 'd':
      TraceResponse(client.FileDeletedFromDisk(files.test));
      break;
    case 'l': {
      std::string answer;
      if (!ask("type? ", answer)) break;
      // The folder is made here because ConsoleTestFiles::In only builds its name; mode 0700 opens
      // it to its owner alone.
      qb::platform::MakeDirWithMode(files.folder, 0700);
      const int32_t rc = client.GetListing("/", files.listing, ListingKind(answer), 0, 0, 0);
      if (rc == 0) {
        tbdprintf(info, "got listing\n");
      } else {
        tbdprintf(info, "failed getting listing: %s\n", GetResultCodeName(rc));
      }
      break;
    }
    case 'r': {
      std::string answer;
      if (!ask("version (0 == latest)? ", answer)) break;
      answer.resize(std::min(answer.size(), kMaxAnswer));
      qb::platform::MakeDirWithMode(files.folder, 0700);
      QuilletBackup_Client::GUID jobId{};
      // strtoll takes the leading number: "12x" asks for version 12, while "abc" or an empty line
      // gives 0, which the prompt calls the latest.
      client.RestoreThisFile(jobId, files.test, files.restored, 1,
                             QuilletBackup_Client::CRestoreVersion{std::strtoll(answer.c_str(), nullptr, 10)});
      break;
    }
    case 's': {
      std::unique_ptr<QuilletBackup_Client::CFileVersionList> versions;
      const int32_t rc = client.GetFileStatus(files.test, versions);
      if (rc == 0) {
        tbdprintf(info, "got stat\n");
      } else {
        tbdprintf(info, "failed getting stat: %s\n", GetResultCodeName(rc));
      }
      break;
    }
  }
}
