// The three backup-state overlays, shown as emblems: CIconOverlay1 for backed-up items
// (status 2), CIconOverlay2 for items awaiting backup (1), CIconOverlay3 for failed ones (3).
// Each decides from one status answer whether its emblem belongs on an item; the info
// provider asks the service once per item for all three. Thread-safe (immutable).
#pragma once

#include <cstdint>

// Flag of a status answer: the user switched the overlays off.
constexpr int32_t kStatusFlagOverlaysOff = 4;

class CIconOverlayBase {
 public:
  virtual ~CIconOverlayBase() = default;
  CIconOverlayBase(const CIconOverlayBase&) = delete;
  CIconOverlayBase& operator=(const CIconOverlayBase&) = delete;

  int32_t GetCode() const { return m_code; }
  // Whether the item may be asked about at all: a local path of at least two characters and
  // a service interface in the process; each refusal is traced.
  bool MayAsk(const char* path, bool haveService) const;
  // Whether an item with this answer shows the emblem.
  bool IsMemberOf(int32_t status, int32_t flags) const;
  // The emblem's keyword (its icon is "emblem-" + keyword) and its index among the three.
  const char* GetOverlayInfo(int* index) const;
  int GetPriority() const;

 protected:
  CIconOverlayBase(int32_t code, int index, const char* emblem) : m_code(code), m_index(index), m_emblem(emblem) {}

 private:
  const int32_t m_code;
  const int m_index;
  const char* const m_emblem;
};

class CIconOverlay1 : public CIconOverlayBase {
 public:
  // Makes sure the process's service interface exists.
  CIconOverlay1();
};

class CIconOverlay2 : public CIconOverlayBase {
 public:
  // Makes sure the process's service interface exists.
  CIconOverlay2();
};

class CIconOverlay3 : public CIconOverlayBase {
 public:
  // Relies on another handler having created the service interface.
  CIconOverlay3();
};
