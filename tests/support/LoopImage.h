// A file system on a sparse image file in a test's folder, attached to a loop device and
// mounted for a test or a benchmark. The destructor unmounts what it mounted and detaches
// the device, also after a failed step. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::test {

// Runs a program (searched in PATH, /usr/sbin and /sbin) without a shell, its output kept in
// output when given. The exit status, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

class LoopImage {
 public:
  LoopImage() = default;
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // Why no loop-mounted fsType can be had here ("" when it can): not root, the mkfs tool
  // missing, or no loop devices.
  static std::string Unavailable(const std::string& fsType);

  // Makes a sparse image of size bytes, formats it (with mkfsOptions) and attaches it to a
  // loop device. False with error set.
  bool Create(const std::string& image, const std::string& fsType, uint64_t size,
              const std::vector<std::string>& mkfsOptions, std::string& error);
  // Mounts the device at mountPoint (made when missing) with options ("" for none).
  bool Mount(const std::string& mountPoint, const std::string& options, std::string& error);
  bool Unmount(const std::string& mountPoint);
  const std::string& Device() const { return m_device; }

 private:
  std::string m_fsType;
  std::string m_device;
  std::vector<std::string> m_mounts;
};

}  // namespace qb::test
