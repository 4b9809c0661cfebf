// What a storage server sends to be inflated: the input is a restore download run through the
// restore pipeline (CRC, inflate, the restored file, its signature), and the same bytes as a
// block-framed listing item.
#include <memory>

#include "FuzzSupport.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/PipelineBuilders.h"
#include "support/MemoryStream.h"

using namespace QuilletBackup_Client;

namespace {
// Both outputs are capped small, as a bomb would meet the real caps: an input of a few
// kilobytes can inflate to megabytes, which would be written and signed at every run.
constexpr uint64_t kOutputCap = 256 << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = qb::fuzz::Root();
  static CRsyncSigCache* cache = new CRsyncSigCache(root + "/sigcache");
  static const std::string temp = [&root] {
    qb::platform::MakeDirs(root + "/temp", 0700);
    return root + "/temp";
  }();
  {
    uint32_t crc = 0;
    CRestorePipeline restore;
    BuildRestorePipeline(&crc, true, kOutputCap, root + "/restored.dat", temp, cache, true, restore);
    for (size_t at = 0; at < size; at += 8192) {
      if (!restore.head->Write(data, at, size - at < 8192 ? size - at : 8192)) break;
    }
    restore.head->Finish();
    restore.head->Close();
  }
  std::unique_ptr<CPipelineReceiver> listing = CreateListingReceiver(root + "/listing.dat", kOutputCap);
  qb::test::MemoryStream stream(std::string(qb::fuzz::View(data, size)));
  int64_t read = 0;
  listing->ReceiveItem(stream, nullptr, read);
  listing->GetPipeline()->Finish();
  listing->GetPipeline()->Close();
  return 0;
}
