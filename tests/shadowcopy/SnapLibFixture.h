// What the snapshot library tests share: a build loaded from the build tree, objects made
// from it that are released even when a test fails, and the "State" values of the service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "platform/Registry.h"
#include "platform/SharedLibrary.h"
#include "shadowcopy/IVssHelper.h"
#include "support/TraceLines.h"

namespace qb::test {

struct SnapLibBuild {
  const char* file;
  const char* className;
  bool subvolumeSnapshots;
};
inline const SnapLibBuild kSnapLib6{"libSnapLib6.so", "CVistaShadowCopyHelper", true};
inline const SnapLibBuild kSnapLib5{"libSnapLib5.so", "CXPShadowCopyHelper", false};

inline std::string BuildName(const SnapLibBuild& build) {
  return build.subvolumeSnapshots ? "SnapLib6" : "SnapLib5";
}
inline void PrintTo(const SnapLibBuild& build, std::ostream* os) { *os << build.file; }

using HelperPtr = std::unique_ptr<IVssHelper, ReleaseVssHelperFunction>;

class LoadedSnapLib {
 public:
  // Loads the build; Error() says why when it could not.
  explicit LoadedSnapLib(const SnapLibBuild& build) {
    if (int err = m_library.Open(std::string(QB_SNAPLIB_DIR) + build.file)) {
      m_error = std::string(build.file) + ": " + m_library.ErrorText() + " (" +
                std::to_string(err) + ")";
      return;
    }
    m_create = reinterpret_cast<GetVssHelperFunction>(m_library.FindSymbol(kGetVssHelperExport));
    m_release =
        reinterpret_cast<ReleaseVssHelperFunction>(m_library.FindSymbol(kReleaseVssHelperExport));
    if (!m_create || !m_release) m_error = std::string(build.file) + ": an export is missing";
  }
  const std::string& Error() const { return m_error; }
  void* Symbol(const char* name) const { return m_library.FindSymbol(name); }

  // A new object whose lines go to TraceLines.
  HelperPtr New() {
    HelperPtr helper(m_create(), m_release);
    if (helper) helper->SetTraceCallback(&TraceLines::Collect);
    return helper;
  }

 private:
  qb::platform::SharedLibrary m_library;
  GetVssHelperFunction m_create = nullptr;
  ReleaseVssHelperFunction m_release = nullptr;
  std::string m_error;
};

inline constexpr char kStateKey[] = "Software\\QuilletBackup\\Service\\State";

// A text value of the service's "State" section; "<missing>" when there is none.
inline std::string StateValue(const char* name) {
  auto key = qb::platform::RegistryKey::Open(qb::platform::RegistryHive::LocalMachine, kStateKey,
                                             false);
  qb::platform::RegistryValue value;
  if (!key.IsOpen() || key.Read(name, value) != qb::platform::kRegistryOk) return "<missing>";
  return value.data;
}

inline void SetStateValue(const char* name, const std::string& text) {
  auto key = qb::platform::RegistryKey::Open(qb::platform::RegistryHive::LocalMachine, kStateKey,
                                             true);
  ASSERT_TRUE(key.IsOpen());
  ASSERT_EQ(qb::platform::kRegistryOk, key.Write(name, qb::platform::RegistryValue::String(text)));
}

}  // namespace qb::test
