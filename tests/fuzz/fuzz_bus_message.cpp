// Bus messages as a pipe connection receives them: the bytes of one socket message.
#include "FuzzSupport.h"
#include "common/CArchive.h"
#include "common/ipc/CBusMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qb::fuzz::Root();
  CRefPtr<CBusMsg> message(new CBusMsg());
  CArchiveReader archive(qb::fuzz::View(data, size));
  if (message->Serialize(archive) != 0) return 0;
  // What was read reads back the same way.
  CArchiveWriter writer;
  message->Serialize(writer);
  CRefPtr<CBusMsg> again(new CBusMsg());
  CArchiveReader reread(writer.Data());
  if (again->Serialize(reread) != 0 || again->GetItemCount() != message->GetItemCount()) __builtin_trap();
  return 0;
}
