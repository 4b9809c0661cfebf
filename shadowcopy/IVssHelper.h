// The snapshot object of the snapshot libraries libSnapLib6.so and libSnapLib5.so, and the
// two functions each library exports under plain C names. The service loads a library at
// run time, so everything that crosses is plain: byte-string paths and a C callback.
//
// Calling order: GetVssHelper, SetTraceCallback, CreateShadowCopy, read the file through the
// returned path, ReleaseShadowCopy, ReleaseVssHelper. One object makes one snapshot and is
// used by one thread at a time.
#pragma once

// Results of CreateShadowCopy.
constexpr int kVssHelperOk = 0;
constexpr int kVssHelperFailed = -11;       // no snapshot; the object has cleaned up after itself
constexpr int kVssHelperAlreadyUsed = -12;  // the object already made (or tried) a snapshot

class IVssHelper {
 public:
  // Receives every trace line of the library: the level (1 progress, 3 error) and the line.
  using TraceCallback = void (*)(int level, const char* line);

  // Releases a snapshot still held and removes the trace callback.
  virtual ~IVssHelper() = default;
  // Takes a snapshot of the file at the absolute path and sets shadowPath to the file's path
  // inside it; the text belongs to the object and stays valid until ReleaseVssHelper.
  // kVssHelperOk, kVssHelperFailed or kVssHelperAlreadyUsed.
  virtual int CreateShadowCopy(const char* path, const char** shadowPath) = 0;
  // Deletes the snapshot (or what a failed attempt left) and forgets it; the argument is not
  // read. Always 0.
  virtual int ReleaseShadowCopy(const char* shadowPath) = 0;
  // Makes callback the receiver of the library's trace lines; one receiver per library.
  virtual void SetTraceCallback(TraceCallback callback) = 0;
};

// The exports, looked up by these names.
inline constexpr char kGetVssHelperExport[] = "GetVssHelper";
inline constexpr char kReleaseVssHelperExport[] = "ReleaseVssHelper";
extern "C" {
// A new object, or nullptr when it cannot be made. The caller owns it until ReleaseVssHelper.
using GetVssHelperFunction = IVssHelper* (*)();
// Deletes the object (nullptr is ignored).
using ReleaseVssHelperFunction = void (*)(IVssHelper* helper);
}
