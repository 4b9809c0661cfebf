/*
 * Turns typed property values, and the bag that holds them, into wire fields. Each property sends
 * its tag first so the receiver knows how to read what follows. The bag sends its count, then
 * alternates a name with the property's own output on the same stream, so the order of writes is
 * the format. Errors travel back as non-zero results.
 */
#include "client/protocol/CPropertyBag.h"

#include "client/protocol/WireFields.h"

namespace QuilletBackup_Client {

int CBoolProperty::Write(Brellix_CppComm::CStreamBase& stream) {
  // Only the low byte survives the mask: 1 goes out as 1, and -1 as 255.
  return CFieldWriter(stream).Int32(ptBool).Byte(m_value & 0xFF).Result();
}

int CIntProperty::Write(Brellix_CppComm::CStreamBase& stream) {
  return CFieldWriter(stream).Int32(ptInt).Int32(m_value).Result();
}

int CStringProperty::Write(Brellix_CppComm::CStreamBase& stream) {
  return CFieldWriter(stream).Int32(ptString).String(m_value).Result();
}

int CLongProperty::Write(Brellix_CppComm::CStreamBase& stream) {
  return CFieldWriter(stream).Int32(ptLong).Int64(m_value).Result();
}

int CStringListProperty::Write(Brellix_CppComm::CStreamBase& stream) {
  CFieldWriter out(stream);
  // The count goes ahead of the texts because nothing marks the end of the list; an empty list is
  // the tag and a 0.
  out.Int32(ptStringList).Int32(static_cast<int32_t>(m_values.size()));
  for (const std::string& value : m_values) out.String(value);
  return out.Result();
}

void CPropertyBag::SetAt(const std::string& name, std::unique_ptr<CAProperty> property) {
  // A null pointer is never stored, which is what lets Write call through each entry without a
  // check.
  if (!property) {
    m_properties.erase(name);
    return;
  }
  // Assigning over an existing name destroys the old property, so a pointer obtained earlier from
  // Lookup for that name dangles.
  m_properties[name] = std::move(property);
}

void CPropertyBag::SetStringList(const std::string& name, std::unique_ptr<CStringListProperty> property) {
  SetAt(name, std::move(property));
}

CAProperty* CPropertyBag::Lookup(const std::string& name) const {
  auto found = m_properties.find(name);
  return found == m_properties.end() ? nullptr : found->second.get();
}

int CPropertyBag::Write(Brellix_CppComm::CStreamBase& stream) const {
  CFieldWriter out(stream);
  out.Int32(GetCount());
  for (const auto& [name, property] : m_properties) {
    out.String(name);
    // The property writes through a writer of its own, which knows nothing of a failure in this
    // one, so a failed name must stop the loop here.
    if (out.Result() != 0) break;
    // For the same reason a property's failure does not show in out.Result() and is returned
    // directly.
    if (int rc = property->Write(stream); rc != 0) return rc;
  }
  return out.Result();
}

}  // namespace QuilletBackup_Client
