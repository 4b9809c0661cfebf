/*
 * Builds messages whose content, apart from the sender, follows from the type and the item
 * position alone, so two processes get identical bytes without sharing data.
 */
#include "BusMsgSamples.h"

#include <unistd.h>

#include "common/CArchive.h"

namespace qb::test {

// Odd positions turn negative: type 6 gives -6001 at index 1 and 6002 at index 2.
int32_t SampleInt(int32_t type, int index) { return (type * 1000 + index) * (index % 2 ? -1 : 1); }

// Type 1 at index 1 gives 0x10102030405, which puts data in both 32-bit halves.
int64_t SampleInt64(int32_t type, int index) {
  return (static_cast<int64_t>(type) << 40) + 0x0102030405LL * index;
}

std::string SampleText(int32_t type, int index) {
  return "/home/ann/Документы/" + std::to_string(type) + "_" + std::to_string(index) + ".txt";
}

CRefPtr<CBusMsg> MakeSample(const CBusMsgLayout& row, const std::string& senderId) {
  CRefPtr<CBusMsg> message(new CBusMsg(row.type));
  for (int i = 0; row.items[i]; ++i) {
    if (i == 0) {
      message->AddString(senderId);
    } else if (row.items[i] == 's') {
      message->AddString(SampleText(row.type, i));
    } else if (row.items[i] == 'i') {
      message->AddInt(SampleInt(row.type, i));
    } else {
      message->AddInt64(SampleInt64(row.type, i));
    }
  }
  return message;
}

std::string BytesOf(const CBusMsg& message) {
  CArchiveWriter archive;
  message.Serialize(archive);
  return archive.Take();
}

std::string TestClientId(const std::string& program) {
  return "Global\\WinSta0_Default_" + program + "_" + std::to_string(getpid());
}

}  // namespace qb::test
