// Base of every object that crosses threads: an atomic reference count that starts at 1.
// AddRef and Release are thread-safe; the last Release deletes the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CBaseRefCountObj {
 public:
  CBaseRefCountObj() = default;
  virtual ~CBaseRefCountObj() = default;
  CBaseRefCountObj(const CBaseRefCountObj&) = delete;
  CBaseRefCountObj& operator=(const CBaseRefCountObj&) = delete;

  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t GetRefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> m_refCount{1};
};

// Deleter for std::unique_ptr holding one reference.
struct CRefReleaser {
  // Any counted class (CBaseRefCountObj or one with its own AddRef and Release).
  template <class T>
  void operator()(T* obj) const {
    if (obj) obj->Release();
  }
};
template <class T>
using CRefPtr = std::unique_ptr<T, CRefReleaser>;

// A reference-counted copy of a text, or no text.
// A reference-counted list of texts (paths), filled by its creator before it is handed on.
class CRefStrList : public CBaseRefCountObj {
 public:
  explicit CRefStrList(std::vector<std::string> texts) : m_texts(std::move(texts)) {}
  const std::vector<std::string>& GetTexts() const { return m_texts; }

 private:
  std::vector<std::string> m_texts;
};

class CRefStr : public CBaseRefCountObj {
 public:
  explicit CRefStr(const char* text = nullptr) { SetString(text); }
  explicit CRefStr(const std::string& text) : m_text(std::make_unique<std::string>(text)) {}

  void SetString(const char* text) {
    m_text = text ? std::make_unique<std::string>(text) : nullptr;
  }
  // The text, or "" when there is none.
  const char* GetString() const { return m_text ? m_text->c_str() : ""; }
  // The stored text itself, or nullptr.
  const char* GetBuffer() const { return m_text ? m_text->c_str() : nullptr; }

 private:
  std::unique_ptr<std::string> m_text;
};
