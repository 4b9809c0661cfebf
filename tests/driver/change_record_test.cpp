// The byte layouts shared by the monitor and the service: the change record, the command
// block, the user's SID and the port envelope.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ChangeRecord.h"
#include "platform/ByteOrder.h"
#include "platform/FilterPortEnvelope.h"

using namespace qb::driver;
using qb::platform::LoadLe32;
using qb::platform::LoadLe64;

namespace {

std::string Utf16(const std::string& utf8) {
  std::string out;
  // A failed conversion marks the running test as failed, but the caller still goes on with
  // whatever out holds.
  EXPECT_TRUE(Utf8ToUtf16Le(utf8, out, kSmrNameFieldSize));
  return out;
}

TEST(ChangeRecord, FieldsSitAtTheirOffsetsAndReadBack) {
  _SMR_LOG_RECORD r;
  r.EventTime = 0x0102030405060708;
  r.RecordType = kSmrRenamed;
  r.SequenceNumber = 0xA1A2A3A4;
  r.RecordsAllocated = 12;
  r.SmrId = 100001;
  r.FileAttributes = 0x20;
  r.CreationTime = -5;
  r.ProcessId = 4242;
  r.SetInfoClass = 10;
  r.NewAttributes = 0x21;
  r.Flags = kSmrFlagOverwritten | kSmrFlagQueueDumped;
  r.WriteLength = kSmrMappedWriteLength;
  r.WriteOffset = kSmrMappedWriteOffset;
  r.FileName = Utf16("/home/u/a.txt");
  r.DestName = Utf16("/home/u/b\xC3\xA9.txt");
  const auto sid = MakeUnixUserSid(1000);
  r.Sid.assign(sid.begin(), sid.end());
  r.Reserved = {1, 2, 3};

  // Filled with 0xEE so that a byte the writer leaves alone shows up; the checks for zero below
  // depend on this.
  std::vector<uint8_t> bytes(kSmrRecordSize, 0xEE);
  ASSERT_TRUE(WriteSmrRecord(r, bytes.data()));
  const uint8_t* b = bytes.data();
  EXPECT_EQ(LoadLe64(b + 0x000), 0x0102030405060708u);
  EXPECT_EQ(LoadLe64(b + 0x008), uint64_t{kSmrRenamed});  // the slot's upper half is zero
  EXPECT_EQ(LoadLe64(b + 0x010), 0xA1A2A3A4u);
  EXPECT_EQ(LoadLe32(b + 0x020), 100001u);
  // Negative times are stored as 64-bit two's complement, so -5 must come back with all its upper
  // bits.
  EXPECT_EQ(LoadLe64(b + 0x030), static_cast<uint64_t>(-5));
  EXPECT_EQ(LoadLe32(b + 0x038), 4242u);
  EXPECT_EQ(LoadLe32(b + 0x050), 0x20000040u);
  // Loading eight bytes also proves that the four after the 32-bit length are zero.
  EXPECT_EQ(LoadLe64(b + 0x058), 0xFFFFFFFEu);
  EXPECT_EQ(LoadLe64(b + 0x060), static_cast<uint64_t>(-2));
  // Lengths count bytes, not characters: "/home/u/a.txt" has 13 characters, which makes 26.
  EXPECT_EQ(LoadLe32(b + 0x068), 26u);
  EXPECT_EQ(b[0x070], '/');
  EXPECT_EQ(b[0x071], 0);
  EXPECT_EQ(b[0x070 + 26], 0);  // zeros after the name
  EXPECT_EQ(LoadLe32(b + 0x680), 28u);
  // "/home/u/b" takes nine units, or 18 bytes, so the accented letter starts at byte 18.
  EXPECT_EQ(b[0x688 + 18], 0xE9);  // U+00E9 as one UTF-16 unit
  EXPECT_EQ(LoadLe32(b + 0xC98), 0u);
  EXPECT_EQ(LoadLe32(b + 0x12B0), 16u);
  // Revision 1, two sub-authorities, authority 22 (0x16) in six big-endian bytes, then 1 and 1000
  // (0x3E8) as little-endian 32-bit numbers: S-1-22-1-1000.
  const uint8_t wantSid[16] = {1, 2, 0, 0, 0, 0, 0, 0x16, 1, 0, 0, 0, 0xE8, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(b + 0x12B4, wantSid, 16), 0);
  EXPECT_EQ(b[0x12B4 + 16], 0);
  EXPECT_EQ(b[0x12FC], 1);
  // The three reserved bytes that were set are followed by zeros up to here, not by the 0xEE fill.
  EXPECT_EQ(b[0x1307], 0);

  _SMR_LOG_RECORD back;
  ASSERT_TRUE(ReadSmrRecord(b, back));
  EXPECT_EQ(back.SequenceNumber, r.SequenceNumber);
  EXPECT_EQ(back.WriteOffset, -2);
  EXPECT_EQ(back.FileName, r.FileName);
  EXPECT_EQ(back.DestName, r.DestName);
  EXPECT_EQ(back.Sid, r.Sid);
  EXPECT_EQ(back.Reserved, r.Reserved);
  std::string dest;
  ASSERT_TRUE(Utf16LeToUtf8(back.DestName, dest));
  EXPECT_EQ(dest, "/home/u/b\xC3\xA9.txt");
}

TEST(ChangeRecord, LengthsThatDoNotFitTheirFieldsAreRefused) {
  std::vector<uint8_t> bytes(kSmrRecordSize, 0);
  _SMR_LOG_RECORD r;
  // An all-zero record is accepted, so each refusal below comes from the one length that was
  // changed.
  ASSERT_TRUE(ReadSmrRecord(bytes.data(), r));
  // 3 and 7 are odd and would split a UTF-16 unit. The name field spans 0x070 to 0x680, or 1552
  // bytes, so 1554 is one unit too many.
  for (const auto& [offset, value] : std::vector<std::pair<size_t, uint32_t>>{
           {smr::kFileNameLength, 3}, {smr::kFileNameLength, 1554}, {smr::kDestNameLength, 1554},
           {smr::kProcessNameLength, 7}, {smr::kSidLength, 73}}) {
    std::vector<uint8_t> bad = bytes;
    qb::platform::StoreLe32(bad.data() + offset, value);
    EXPECT_FALSE(ReadSmrRecord(bad.data(), r)) << offset << " " << value;
  }
  r = _SMR_LOG_RECORD{};
  // The writer applies the same limit to the SID as the reader does with 73 above.
  r.Sid.assign(73, 'x');
  EXPECT_FALSE(WriteSmrRecord(r, bytes.data()));
}

// Every name Linux allows crosses whole: UTF-8 as its characters, any other byte as a lone
// low surrogate that no UTF-8 gives; only a name too long for the field is refused.
TEST(ChangeRecord, NamesCarryEveryByteWholeOrNotAtAll) {
  struct Case {
    std::string name;
    // Two bytes for a character of one unit, four for a surrogate pair and two for each byte that
    // isn't part of valid UTF-8.
    size_t utf16Bytes;
  };
  const std::vector<Case> cases = {
      {"abc", 6},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 2},
      {"\xF0\x9F\x98\x80", 4},    // a surrogate pair
      {"caf\xE9.txt", 16},           // Latin-1: one unit for the byte
      {"\xC0\x80", 4},              // overlong: two bytes
      {"\xE0\x80\x80", 6},
      {"\xED\xA0\x80", 6},          // the form of a surrogate
      {"\xF4\x90\x80\x80", 8},      // above U+10FFFF
      {"\xC3", 2},                   // cut
      {"a\xFF", 4},
      {"\xF0\x9F\x98\x80\xED\xB0\x80", 10},  // a pair, then what looks like its low half
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(Utf8ToUtf16Le(c.name, out, kSmrMaxNameBytes)) << c.name;
    EXPECT_EQ(out.size(), c.utf16Bytes) << c.name;
    std::string back;
    ASSERT_TRUE(Utf16LeToUtf8(out, back)) << c.name;
    // The way back must restore the exact bytes, including those that were never valid UTF-8.
    EXPECT_EQ(back, c.name);
  }
  std::string all;
  // Zero is left out because a Linux file name can't contain it. In rising order no lead byte is
  // followed by a continuation byte that fits, so everything from 0x80 up crosses as a single
  // byte.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string out, back;
  ASSERT_TRUE(Utf8ToUtf16Le(all, out, 4 * all.size()));
  ASSERT_TRUE(Utf16LeToUtf8(out, back));
  EXPECT_EQ(back, all);
  // Lone surrogates that stand for no byte are no name.
  for (const std::string& unit : {std::string("\x00\xD8", 2), std::string("\x7F\xDC", 2), std::string("\x00\xDD", 2)}) {
    std::string ignored;
    // Read as little-endian units these are 0xD800, a high surrogate without its partner, and
    // 0xDC7F and 0xDD00, low surrogates that no byte of a name maps to.
    EXPECT_FALSE(Utf16LeToUtf8(unit, ignored));
  }

  std::vector<uint8_t> record(kSmrRecordSize, 0);
  // 387 units make 774 bytes, the longest name accepted; the 388 tried next would need 776.
  EXPECT_TRUE(WriteSmrName(record.data(), SmrNameField::kFileName, std::string(387, 'n')));
  EXPECT_EQ(LoadLe32(record.data() + smr::kFileNameLength), 774u);
  EXPECT_FALSE(WriteSmrName(record.data(), SmrNameField::kDestName, std::string(388, 'n')));
  // Stray bytes count as a full unit: 386 letters and two such bytes make 388 units, one too many.
  EXPECT_FALSE(WriteSmrName(record.data(), SmrNameField::kDestName, std::string(386, 'n') + "\xFF\xFF"));
  // A refused name leaves the length at zero; nothing is cut to fit.
  EXPECT_EQ(LoadLe32(record.data() + smr::kDestNameLength), 0u);
  EXPECT_TRUE(WriteSmrName(record.data(), SmrNameField::kDestName, "caf\xE9"));
  EXPECT_EQ(LoadLe32(record.data() + smr::kDestNameLength), 8u);
}

TEST(ChangeRecord, UnixUserSid) {
  const auto sid = MakeUnixUserSid(65534);
  // 65534 is 0xFFFE, stored low byte first as FE FF 00 00.
  const std::array<uint8_t, 16> want = {1, 2, 0, 0, 0, 0, 0, 0x16, 1, 0, 0, 0, 0xFE, 0xFF, 0, 0};
  EXPECT_EQ(sid, want);
  uint32_t uid = 0;
  ASSERT_TRUE(ParseUnixUserSid(std::string(sid.begin(), sid.end()), uid));
  EXPECT_EQ(uid, 65534u);
  std::string other(sid.begin(), sid.end());
  // Byte 7 is the lowest byte of the authority, so 22 becomes 5 and the SID no longer names a Unix
  // user.
  other[7] = 5;  // S-1-5-...
  EXPECT_FALSE(ParseUnixUserSid(other, uid));
  // Twelve bytes end just before the uid.
  EXPECT_FALSE(ParseUnixUserSid(other.substr(0, 12), uid));
}

TEST(ChangeRecord, CommandBlocks) {
  const DrvCommandBytes interval = MakeDrvCommand(kCmdSetWriteReportInterval, 30000);
  DrvCommandBytes want{};
  want[0] = 7;
  // 30000 is 0x7530, stored low byte first from offset 8; the command number sits at offset 0.
  want[8] = 0x30;
  want[9] = 0x75;
  EXPECT_EQ(interval, want);

  const uint32_t pids[12] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  const DrvCommandBytes ignore = MakeIgnoreListCommand(pids, 12);
  const DrvCommand read = ReadDrvCommand(ignore.data());
  EXPECT_EQ(read.Command, kCmdSetProcessIgnoreList);
  // Value and the id list both yield the first pid here, so which one to read depends on the
  // command.
  EXPECT_EQ(read.Value, 11u);
  EXPECT_EQ(read.ProcessIds[9], 20u);
  EXPECT_EQ(LoadLe32(ignore.data() + 4), 0u);
}

TEST(PortEnvelope, RequestsAndRepliesReadBackAndMalformedOnesAreRefused) {
  using namespace qb::platform;
  const std::string request = WritePortRequest(kPortAttach, 100, 2, "/mnt/x");
  // Four little-endian 32-bit numbers: kind 1, output length 100 (0x64), alignment 2 and input
  // length 6 for "/mnt/x".
  const std::string header("\x01\0\0\0\x64\0\0\0\x02\0\0\0\x06\0\0\0", 16);
  EXPECT_EQ(request, header + "/mnt/x");
  PortRequest parsed;
  ASSERT_TRUE(ReadPortRequest(request, parsed));
  EXPECT_EQ(parsed.kind, kPortAttach);
  EXPECT_EQ(parsed.outputLength, 100u);
  EXPECT_EQ(parsed.outputAlignment, 2u);
  EXPECT_EQ(parsed.input, "/mnt/x");
  // One byte short of the 16-byte header.
  EXPECT_FALSE(ReadPortRequest(request.substr(0, 15), parsed));
  // The input must match its stated length exactly, so a trailing byte is refused too.
  EXPECT_FALSE(ReadPortRequest(request + "y", parsed));
  // Input one byte over the limit gives an empty string, not a shortened request.
  EXPECT_TRUE(WritePortRequest(kPortCommand, 0, 0, std::string(kPortMaxInput + 1, 'x')).empty());

  std::string reply(8 + 3, '\0');
  WritePortReplyHeader(reinterpret_cast<uint8_t*>(reply.data()), kStatusBufferTooSmall, 3);
  // The status 0xC0000023 comes first, low byte first, followed by the output length of 3.
  EXPECT_EQ(reply.substr(0, 8), std::string("\x23\0\0\xC0\x03\0\0\0", 8));
  PortReply answer;
  ASSERT_TRUE(ReadPortReply(reply, answer));
  EXPECT_EQ(answer.status, kStatusBufferTooSmall);
  EXPECT_EQ(answer.output.size(), 3u);
  // The header promises three bytes of output, but the ten bytes passed leave just two.
  EXPECT_FALSE(ReadPortReply(reply.substr(0, 10), answer));
}

}  // namespace
