// The byte stream of one server connection: the wire primitives of the server protocol
// (bytes, big-endian 32- and 64-bit integers, 16-bit-length UTF-8 strings, raw runs), a wait
// for incoming data and an optional write buffer. One reader thread and one writer at a time
// (writers serialise themselves); CloseSocket may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/comm/IWireReader.h"

namespace Brellix_CppComm {

// The longest string on the wire, in UTF-8 bytes.
constexpr size_t kMaxWireString = 4096;
// A string longer than kMaxWireString, in either direction.
constexpr int kStringTooLong = -1000;
// What stands for the bytes FitWireString takes out.
constexpr char kWireCutMark[] = " ... ";

// text as it stands when the wire carries it, otherwise cut in the middle to kMaxWireString
// bytes with kWireCutMark where the bytes were taken out: its start and its end are kept, and
// no UTF-8 character is split. A limit as short as the
// mark gives what of the mark fits.
std::string FitWireString(const std::string& text, size_t limit = kMaxWireString);
// WaitForData's error when nothing arrived within the wait.
constexpr int kStreamTimedOut = 10060;

class CStreamBase : public QuilletBackup_Client::IWireReader {
 public:
  ~CStreamBase() override = default;

  // 1 connected, 0 failed.
  virtual int Open() = 0;
  // Non-zero while the connection is usable.
  virtual int IsConnected() = 0;
  // Shuts the connection down; wakes a read or write blocked on it from another thread.
  virtual void CloseSocket() = 0;
  virtual int Disconnect() = 0;
  // Received bytes already decrypted and waiting to be taken.
  virtual int BytesAvailable() = 0;
  // 1 when data can be read; 0 otherwise with error set (kStreamTimedOut after timeoutMs,
  // negative: no limit).
  virtual int WaitForData(int timeoutMs, int& error) = 0;

  // The reads of IWireReader (ReadByte, ReadInt32, ReadInt64, ReadString, ReadFully), then:
  // one receive of up to size bytes; 0 also when nothing waits (received 0), -1 on failure.
  virtual int Receive(size_t size, void* buffer, size_t& received) = 0;
  // Takes the waiting bytes up to and including delimiter (found 1), or all waiting bytes
  // up to size (found 0); 0 with count 0 when nothing waits, -1 on failure.
  virtual int ReadUntil(size_t size, void* buffer, size_t& count, uint8_t delimiter,
                        int& found) = 0;

  // 1 when the connection can take data now.
  virtual int CanWrite() = 0;
  virtual void SetBuffered(bool on) = 0;
  virtual int Flush() = 0;
  // Drops the bytes the write buffer holds without sending them (the start of a message
  // whose write failed).
  virtual void DiscardBuffered() = 0;
  // The encoders below write through WriteBytes, each field in one call.
  // Sends the low byte.
  virtual int WriteByte(int32_t value);
  virtual int WriteInt32(int32_t value);
  virtual int WriteInt64(int64_t value);
  // kStringTooLong (nothing sent) above kMaxWireString bytes.
  virtual int WriteString(const std::string& text);
  virtual int WriteBytes(size_t size, const void* data) = 0;
};

}  // namespace Brellix_CppComm
