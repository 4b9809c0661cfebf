// The user-mode end of a file filter that runs as a program of its own (the change monitor):
// it loads the filter (connects to its port, or starts the program and waits for the port),
// sends command blocks and attach requests, lists the attached volumes and unloads the
// filter (SIGTERM to the process at the other end of the port, then a bounded wait for its
// end). Results are HRESULTs as the filter's callers know them; the port's statuses map so:
//
//   0x8000001A no more entries     -> 0x80070103
//   0xC0000023 buffer too small    -> 0x8007007A
//   0xC000000D invalid parameter   -> 0x80070057
//   0x80000002 misaligned buffer   -> 0x800703E6
//   end of the connection          -> 0x80070006 (the filter died)
//
// The port must be served by the uid given (root for the real monitor; another only in tests,
// never from a setting). A program is started only when it and its folder can be changed by
// no one but root or this user.
//
// Thread-safe: one round trip at a time (a second caller waits); Shutdown wakes a round trip
// in flight from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FilterPort.h"

namespace qb::platform {

constexpr int32_t kHrOk = 0;
constexpr int32_t kHrFileNotFound = static_cast<int32_t>(0x80070002u);
constexpr int32_t kHrAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kHrInvalidHandle = static_cast<int32_t>(0x80070006u);
constexpr int32_t kHrGenFailure = static_cast<int32_t>(0x8007001Fu);
constexpr int32_t kHrNotSupported = static_cast<int32_t>(0x80070032u);
constexpr int32_t kHrInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int32_t kHrInsufficientBuffer = static_cast<int32_t>(0x8007007Au);
constexpr int32_t kHrNoMoreItems = static_cast<int32_t>(0x80070103u);
constexpr int32_t kHrNoAccess = static_cast<int32_t>(0x800703E6u);
constexpr int32_t kHrAlreadyRunning = static_cast<int32_t>(0x80070420u);
constexpr int32_t kHrProcessAborted = static_cast<int32_t>(0x8007042Bu);
constexpr int32_t kHrConnectionCountLimit = static_cast<int32_t>(0x800704D6u);
constexpr int32_t kHrTimeout = static_cast<int32_t>(0x800705B4u);
constexpr int32_t kHrFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kHrAlreadyAttached = kStatusAlreadyAttached;  // 0x801F0012 as it stands

inline bool HrFailed(int32_t hr) { return hr < 0; }

struct FilterClientOptions {
  std::string portPath;
  std::string programPath;      // absolute; started by Load when nobody serves the port
  uint32_t serverUid = 0;       // the only uid the port may be served by
  uint32_t loadWaitMs = 5000;   // how long Load waits for a started program's port
  uint32_t replyWaitMs = 5000;  // how long a round trip may take
};

class FilterClient {
 public:
  explicit FilterClient(FilterClientOptions options);
  // Closes the connection; never unloads.
  ~FilterClient();
  FilterClient(const FilterClient&) = delete;
  FilterClient& operator=(const FilterClient&) = delete;

  // Connects to the port (waiting up to loadWaitMs while it still serves a client that went);
  // when nobody serves it, starts the program and waits up to loadWaitMs for its port. 0 when started, kHrAlreadyRunning when the port already
  // answered; either way the client is then connected.
  int32_t Load();
  // Connects unless Load left the client connected: 0 or a failure.
  int32_t Connect();
  // One command block and its answer: 0, or the mapped status (bytes stays 0).
  int32_t SendMessage(const void* input, size_t inputSize, void* output, uint32_t outputSize,
                      uint32_t& bytesReturned);
  // SendMessage, except that a GetSmrLog waits a little for records (kPortWaitCommand),
  // unless other round trips wait for their turn: they never queue behind its wait.
  int32_t WaitMessage(const void* input, size_t inputSize, void* output, uint32_t outputSize,
                      uint32_t& bytesReturned);
  // The folders whose changes the filter reports (none: all), in parts when they do not fit
  // one request (the number of requests goes to parts); kHrInvalidArg when a folder alone
  // does not fit one. The filter keeps its scope until the last part is taken.
  int32_t SetScope(const std::vector<std::string>& folders, size_t* parts = nullptr);
  // Attaches the filter to the mount that holds the path.
  int32_t Attach(const std::string& mountPath);
  // The attached volumes, as the filter names them.
  int32_t ListVolumes(std::vector<std::string>& volumes);
  // Closes the connection, asks the process at the other end of the last connection to end
  // and waits up to loadWaitMs for it (a child of this process is reaped). A port served by
  // this very process is left alone. 0, or kHrInvalidHandle when no process is known.
  int32_t Unload();
  // Wakes a round trip in flight, which then fails with kHrInvalidHandle, and ends the
  // connection.
  void Shutdown();
  void Close();
  bool IsConnected();

  // The HRESULT of a port status.
  static int32_t HresultFromStatus(int32_t status);
  // The HRESULT of a failed connection or round trip (an errno value).
  static int32_t HresultFromErrno(int error);

 private:
  int32_t ConnectOnce(uint32_t timeoutMs);
  int32_t RoundTrip(uint32_t kind, const void* input, size_t inputSize, void* output,
                    uint32_t outputSize, uint32_t& bytesReturned);

  const FilterClientOptions m_options;
  FilterPortClient m_port;
  std::atomic<int> m_others{0};  // round trips other than waits for records, under way or waiting
  std::mutex m_childLock;
  pid_t m_child = -1;  // guarded by m_childLock: the program Load started, until reaped
};

}  // namespace qb::platform
