// Writes the seed corpus of every fuzz target with the project's own writers:
//   fuzz_seeds FOLDER    makes FOLDER/<target>/ for each target and fills it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "catalog/CUserRules.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/CJobQueue.h"
#include "client/jobs/CTestJob.h"
#include "common/CArchive.h"
#include "common/SecretSeal.h"
#include "common/ipc/CBusMsg.h"
#include "support/MemoryStream.h"

using namespace QuilletBackup_Client;

namespace {

// The output folder. main() sets it before the first Seed() call, which builds its path from it.
std::string g_out;

// Makes the target's folder on first use. Names must differ within one target, as a second seed of
// the same name would replace the first.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string folder = g_out + "/" + target;
  qb::platform::MakeDirs(folder, 0700);
  qb::platform::WriteFileAtomic(folder + "/" + name, bytes, 0600);
}

std::string Read(const std::string& path) {
  std::string text;
  qb::platform::ReadFileToString(path, text);
  return text;
}

// Collects what reaches it.
class Collect : public CPipelineElement {
 public:
  // The data starts at buffer + offset, and successive writes are joined in the order they arrive.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override {
    data.append(reinterpret_cast<const char*>(buffer + offset), length);
    return true;
  }
  std::string data;

 protected:
  void OnClose() override {}
  bool OnFinish() override { return true; }
};

std::string Deflate(const std::string& text) {
  auto collect = std::make_unique<Collect>();
  // The filter takes ownership of the collector below, so this plain pointer is the way back to
  // the output. It is valid as long as the filter lives, and the return copies the data before the
  // filter is destroyed.
  Collect* out = collect.get();
  CDeflateFilter deflate(std::move(collect), 8192, -1);
  deflate.Write(reinterpret_cast<const uint8_t*>(text.data()), 0, text.size());
  // Compressed data can still be held in the filter until this call; without it the stream would
  // lack its end.
  deflate.Finish();
  return out->data;
}

// Blocks of a 32-bit big-endian length and the bytes, ended by an empty block.
std::string BlockFramed(const std::string& bytes, size_t block) {
  // With a block of 8192, 20000 bytes become blocks of 8192, 8192 and 3616 and then the length 0;
  // empty input gives just the length 0. The block size must not be 0, or the loop would not
  // advance.
  qb::test::MemoryStream out;
  for (size_t at = 0; at < bytes.size(); at += block) {
    const std::string piece = bytes.substr(at, block);
    out.WriteInt32(static_cast<int32_t>(piece.size()));
    out.WriteBytes(piece.size(), piece.data());
  }
  out.WriteInt32(0);
  return out.Written();
}

void BusMessages() {
  CRefPtr<CBusMsg> hello(new CBusMsg(1));
  hello->AddString("user:1000:console:default:4242");
  hello->AddInt(7);
  // Needs more than 32 bits, so the seed covers an int64 whose upper half is not zero.
  hello->AddInt64(int64_t{1} << 40);
  CArchiveWriter writer;
  hello->Serialize(writer);
  Seed("fuzz_bus_message", "hello", writer.Data());
  CRefPtr<CBusMsg> empty(new CBusMsg(4));
  CArchiveWriter second;
  empty->Serialize(second);
  Seed("fuzz_bus_message", "empty", second.Data());
}

void Catalogues() {
  CFileList list;
  list.AddItem("/home/user/Documents/report.doc", 10);
  // The name holds '|', the character that also separates the fields of the listing lines in
  // Downloads().
  list.AddItem("/home/user/odd|name%.txt", 0);
  CRefPtr<CFileItem> backed = list.AddItem("/home/user/Pictures/a.jpg", 0);
  list.UpdateBackupStatus(backed.get(), kFileBackedUp, -1, 0, 0);
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/home/user/Documents/report.doc", "/tmp/restore/report.doc", 3, count, bytes);
  const std::string path = qb::fuzz::Root() + "/catalogue.dat";
  list.Flush(path.c_str(), false, false);
  // Must read the file before the empty list is flushed to the same path.
  Seed("fuzz_catalogue", "catalogue", Read(path));
  CFileList none;
  none.Flush(path.c_str(), false, false);
  Seed("fuzz_catalogue", "empty", Read(path));
}

// The rules template with what only repeats left out: each type list cut to its first
// file types (its name patterns kept), and of the DIR blocks the first of each kind (token,
// relative folder, wildcard, action, type lists). Every line the loader tells apart is still there, in a tenth of the
// bytes.
std::string RuleShapes(const std::string& text) {
  constexpr int kEntriesPerList = 3;
  std::string out;
  std::string block;  // the DIR block being read
  // The key by which DIR blocks count as alike. A value of T\a\*.b starts it as T\*; the type
  // lists and the default action inside the block are then appended, each after a '|'.
  std::string shape;
  std::set<std::string> shapes;
  std::vector<std::string> open;  // names of the blocks the line is in
  int entries = 0;
  for (size_t at = 0; at < text.size();) {
    // A last line without a line feed ends at the last character: find() gives npos there, and the
    // minimum turns it into size - 1.
    const size_t end = std::min(text.find('\n', at), text.size() - 1);
    const std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    const char first = line.empty() ? '\0' : line[0];
    bool keep = true;
    if (first == '<') {
      const std::string name = line.substr(1, line.find_first_of("\r\n") - 1);
      // Only an outermost DIR starts a new key. What a type list outside DIR blocks appends to the
      // old key is therefore dropped here.
      if (open.empty() && name.rfind("DIR=", 0) == 0) {
        const std::string value = name.substr(4);
        const size_t slash = value.find('\\');
        shape = value.substr(0, slash) + (slash == std::string::npos ? "" : "\\") +
                (value.find('*') == std::string::npos ? "" : "*");
      }
      if (name.find("_TYPES") != std::string::npos) shape += "|" + name;
      open.push_back(name);
      // The limit counts per list, so each opened block starts again at zero.
      entries = 0;
    } else if (first == '>') {
      if (!open.empty()) open.pop_back();
    } else if (first != ';' && first != '\r' && first != '\n' && !open.empty()) {
      if (open.back() == "DEFAULT_ACTION") shape += "|" + line;
      // The order of the tests matters: the counter moves only for lines in a type list that start
      // with '.'. Of .a, .b, .c and .d the last brings it to 4 and is dropped, while name patterns
      // pass uncounted.
      keep = open.back().find("_TYPES") == std::string::npos || first != '.' || ++entries <= kEntriesPerList;
    }
    // The line that closes a DIR block has already emptied the stack, so a block that is not empty
    // is what shows that this line still belongs to it.
    const bool inDir = !open.empty() ? open.front().rfind("DIR=", 0) == 0 : !block.empty();
    if (!keep) continue;
    if (!inDir) {
      out += line;
      continue;
    }
    block += line;
    // The block is judged only once its outermost level has closed, because its key is not
    // complete before that.
    if (!open.empty()) continue;
    if (shapes.insert(shape).second) out += block;
    block.clear();
  }
  return out;
}

void Rules() {
  CRuleSettings settings;
  // The trailing slash is needed, as file names are appended directly.
  settings.appDataDir = qb::fuzz::Root() + "/";
  CRuleMgr rules(settings);
  // Has to run before the read below: the folder is fresh, and SystemRules.dat is expected there
  // from this call.
  rules.Init();
  Seed("fuzz_system_rules", "shapes", RuleShapes(Read(settings.appDataDir + "SystemRules.dat")));
  CUserRules user;
  // Set before the rules are added, because no save is called here: the file read below is what
  // the add calls wrote.
  user.SetPath(settings.appDataDir + "UserRulesSeed.dat");
  user.AddIncludeFile("/home/user/keep.doc");
  user.AddExcludePath("/home/user/tmp");
  user.AddIncludePath("/srv/data/");
  user.AddExcludeType("x.bak");
  user.AddIncludeType(".odt");
  Seed("fuzz_user_rules", "rules", Read(user.GetPath()));
}

void JobFiles() {
  const std::string folder = qb::fuzz::Root() + "/seedjobq";
  qb::test::CTestFactory factory;
  CJobQueue queue(folder, kPriorityLevels, nullptr, "active");
  queue.SetStorage(&factory);
  auto job = std::make_unique<qb::test::CTestJob>("/home/user/a.txt", kPriorityBackup, jtFullBackup, "+,0");
  // Taken now because Push() below receives the job by move and leaves this pointer null.
  const std::string id = GuidToString(job->GetId());
  auto active = std::make_unique<qb::test::CTestJob>("/home/user/b.txt", kPriorityImmediateBackup, jtRestore, "0");
  queue.Push(std::move(job), kPriorityBackup, false, false);
  (void)queue.SetActiveJob(std::move(active));
  // Lists the fixed name under which fuzz_job_files stores the third part, not the id of the job
  // made here, so the queue's list and the job file agree in the target.
  const std::string listed = "1\r\n6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n";
  Seed("fuzz_job_files", "queue", listed + "\n--\n" + Read(folder + "/active.job") + "\n--\n" + Read(folder + "/" + id));
  // The two separators in a row make the second part empty, so this seed gives an empty
  // active.job.
  Seed("fuzz_job_files", "queue-as-written", Read(folder + "/job.queue") + "\n--\n\n--\n" + Read(folder + "/" + id));
}

// The target reads each input both as a value file and as a sealed secret, so both kinds share one
// corpus.
void RegistryValues() {
  Seed("fuzz_registry_secret", "dword", "dword:0000000a");
  Seed("fuzz_registry_secret", "qword", "qword:000000000000000a");
  Seed("fuzz_registry_secret", "string", "sz:QuilletBackup");
  Seed("fuzz_registry_secret", "binary", "binary:00ff10");
  std::string sealed;
  // If sealing fails, only this seed is left out.
  if (SealSecret("account secret", sealed)) Seed("fuzz_registry_secret", "sealed", sealed);
}

void Downloads() {
  std::string text;
  // The lines add up to 60890 bytes, below the 256 KiB output cap of the target, so this seed can
  // be inflated in full.
  for (int i = 0; i < 2000; ++i) text += "/home/user/file" + std::to_string(i) + ".txt|2|0|5\r\n";
  const std::string deflated = Deflate(text);
  Seed("fuzz_inflate_restore", "deflated", deflated);
  // The target runs each input through the restore pipeline and the listing receiver; the bare
  // stream suits the first, the framed one the second.
  Seed("fuzz_inflate_restore", "listing", BlockFramed(deflated, 8192));
}

// One server message: header (type, version, id), then the body the writer adds.
template <class Body>
void Message(const std::string& name, int32_t type, Body body) {
  qb::test::MemoryStream out;
  out.WriteInt32(type);
  // Looked up by type, so the seeds follow when a message's version changes.
  out.WriteInt32(GetMessageTypeVersion(type));
  out.WriteInt32(7);
  body(out);
  Seed("fuzz_wire_messages", name, out.Written());
}

// The bodies carry no field names: the order and width of the writes are the format, and must
// change together with the code that reads these messages.
void WireMessages() {
  Message("enter", mtEnterStorageReply, [](qb::test::MemoryStream& s) {
    s.WriteInt32(0);
    s.WriteInt64(1);
    s.WriteInt32(2);
  });
  Message("ping", mtServerToClient, [](qb::test::MemoryStream& s) { s.WriteString("PING"); });
  Message("progress", mtServerProgress, [](qb::test::MemoryStream& s) {
    s.WriteString("XFER-1");
    s.WriteInt64(10);
    s.WriteInt64(100);
    s.WriteInt32(0);
    s.WriteString("/home/user/a.txt");
  });
  Message("start", mtStartTransferResponse, [](qb::test::MemoryStream& s) {
    s.WriteInt32(0);
    s.WriteString("XFER-1");
    s.WriteInt64(4096);
    s.WriteInt32(1);
    s.WriteByte(0);
    s.WriteString("cookie");
    s.WriteInt64(0);
    s.WriteInt32(0);
    s.WriteInt64(4);
    s.WriteInt32(0x01020304);
    s.WriteInt64(0);
    s.WriteByte(1);
  });
  Message("chunk", mtChunk, [](qb::test::MemoryStream& s) {
    s.WriteInt32(0);
    s.WriteString("XFER-1");
    s.WriteInt64(0);
    // The length of the data written next; the two must agree.
    s.WriteInt64(5);
    s.WriteBytes(5, "hello");
  });
  Message("status", mtGetFileStatusResponse, [](qb::test::MemoryStream& s) {
    s.WriteInt32(0);
    s.WriteByte(0);
    s.WriteByte(0);
    s.WriteInt32(0);
    s.WriteInt32(0);
  });
  Message("listing", mtGetListingResponse, [](qb::test::MemoryStream& s) {
    const std::string item = BlockFramed(Deflate("/home/user/a.txt|2|0|5\r\n"), 8192);
    s.WriteBytes(item.size(), item.data());
    // A field of its own after the item, which already ends with the zero length from
    // BlockFramed().
    s.WriteInt32(0);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  g_out = argv[1];
  // Sets QB_ROOT to a private folder before any of the project's writers run. Their working files
  // go there and are removed at exit, while the seeds go to g_out.
  qb::fuzz::Root();
  BusMessages();
  Catalogues();
  Rules();
  JobFiles();
  RegistryValues();
  Downloads();
  WireMessages();
  return 0;
}
