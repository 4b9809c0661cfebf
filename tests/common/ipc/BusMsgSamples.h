// Sample messages of every type of the message table, with values derived from the type
// and the item's position, so two processes can build and compare the same messages.
#pragma once

#include <cstdint>
#include <string>

#include "common/CBaseRefCountObj.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CBusMsg.h"

namespace qb::test {

int32_t SampleInt(int32_t type, int index);
int64_t SampleInt64(int32_t type, int index);
// Texts with characters outside ASCII.
std::string SampleText(int32_t type, int index);

// A message of the row's layout: item 0 senderId, the others sample values.
CRefPtr<CBusMsg> MakeSample(const CBusMsgLayout& row, const std::string& senderId);

// The byte form of a message.
std::string BytesOf(const CBusMsg& message);

// A client id of this process, as the pipe clients build it.
std::string TestClientId(const std::string& program);

}  // namespace qb::test
