// Named, typed values that the client reports to the storage server, and the bag that holds
// them. Each value writes itself as its type tag (int32) followed by its value. Not
// thread-safe; a bag is filled and sent by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Brellix_CppComm {
class CStreamBase;
}

namespace QuilletBackup_Client {

enum PropertyTag : int32_t {
  ptBool = 0,
  ptInt = 1,
  ptString = 2,
  ptLong = 3,
  ptStringList = 4,
};

class CAProperty {
 public:
  virtual ~CAProperty() = default;
  // The tag, then the value; the first failing write's result, 0 when all went out.
  virtual int Write(Brellix_CppComm::CStreamBase& stream) = 0;
};

// Travels as one byte: the value's low byte.
class CBoolProperty : public CAProperty {
 public:
  explicit CBoolProperty(int32_t value) : m_value(value) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t m_value;
};

class CIntProperty : public CAProperty {
 public:
  explicit CIntProperty(int32_t value) : m_value(value) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t m_value;
};

class CStringProperty : public CAProperty {
 public:
  explicit CStringProperty(std::string value) : m_value(std::move(value)) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  std::string m_value;
};

class CLongProperty : public CAProperty {
 public:
  explicit CLongProperty(int64_t value) : m_value(value) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int64_t m_value;
};

// An int32 count, then each text in list order.
class CStringListProperty : public CAProperty {
 public:
  CStringListProperty() = default;
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  void Add(const std::string& text) { m_values.push_back(text); }
  const std::vector<std::string>& GetValues() const { return m_values; }

 private:
  std::vector<std::string> m_values;
};

// Owns its properties; names compare exactly. Iteration follows the names' order, which the
// server must not rely on.
class CPropertyBag {
 public:
  using Map = std::map<std::string, std::unique_ptr<CAProperty>>;

  // Stores property under name, deleting the one it replaces; nullptr removes the name.
  void SetAt(const std::string& name, std::unique_ptr<CAProperty> property);
  void SetProperty(const std::string& name, std::unique_ptr<CAProperty> property) {
    SetAt(name, std::move(property));
  }
  void SetStringList(const std::string& name, std::unique_ptr<CStringListProperty> property);
  // The property of name, or nullptr; the bag keeps it.
  CAProperty* Lookup(const std::string& name) const;
  void RemoveAll() { m_properties.clear(); }
  int32_t GetCount() const { return static_cast<int32_t>(m_properties.size()); }
  Map::const_iterator begin() const { return m_properties.begin(); }
  Map::const_iterator end() const { return m_properties.end(); }

  // The int32 count, then each name (a string) and its property; the first failing write's
  // result.
  int Write(Brellix_CppComm::CStreamBase& stream) const;

 private:
  Map m_properties;
};

}  // namespace QuilletBackup_Client
