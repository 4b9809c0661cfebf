// What a storage server sends to be inflated: the input is a restore download run through the
// restore pipeline (CRC, inflate, the restored file, its signature), and the same bytes as a
// block-framed listing item.
#include <memory>

#include "FuzzSupport.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/PipelineBuilders.h"
#include "support/MemoryStream.h"

using namespace QuilletBackup_Client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = qb::fuzz::Root();
  static CRsyncSigCache* cache = new CRsyncSigCache(root + "/sigcache");
  const std::string temp = root + "/temp";
  qb::platform::MakeDirs(temp, 0700);
  {
    uint32_t crc = 0;
    CRestorePipeline restore;
    BuildRestorePipeline(&crc, true, 1 << 24, root + "/restored.dat", temp, cache, true, restore);
    for (size_t at = 0; at < size; at += 8192) {
      if (!restore.head->Write(data, at, size - at < 8192 ? size - at : 8192)) break;
    }
    restore.head->Finish();
    restore.head->Close();
  }
  // A listing capped small, as a bomb would meet the real cap.
  std::unique_ptr<CPipelineReceiver> listing = CreateListingReceiver(root + "/listing.dat", 1 << 20);
  qb::test::MemoryStream stream(std::string(qb::fuzz::View(data, size)));
  int64_t read = 0;
  listing->ReceiveItem(stream, nullptr, read);
  listing->GetPipeline()->Finish();
  listing->GetPipeline()->Close();
  return 0;
}
