// The property bag: ownership of its values and the byte layout of each kind.
#include <gtest/gtest.h>

#include "support/MemoryStream.h"
#include "PeerCodec.h"
#include "client/protocol/CPropertyBag.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::FromHex;
using qb::peer::ToHex;
using qb::test::MemoryStream;

// Counts the instances alive, which shows when the bag deletes a value it owns. The bag deletes
// through a base pointer, so the count also relies on the virtual destructor.
class CountedProperty : public CIntProperty {
 public:
  explicit CountedProperty(int32_t value) : CIntProperty(value) { ++live; }
  ~CountedProperty() override { --live; }
  static int live;
};
int CountedProperty::live = 0;

std::string Written(const CPropertyBag& bag) {
  MemoryStream stream;
  EXPECT_EQ(0, bag.Write(stream));
  return ToHex(stream.Written());
}

TEST(PropertyBag, EmptyBagAndEmptyList) {
  CPropertyBag bag;
  EXPECT_EQ("00000000", Written(bag));
  // An empty list is still an entry: bag count 1, the name, kind 4 and a string count of 0.
  bag.SetStringList("JobQ", std::make_unique<CStringListProperty>());
  EXPECT_EQ(ToHex(FromHex("00000001  0004 4a6f6251  00000004  00000000")), Written(bag));
}

TEST(PropertyBag, SameNameKeepsOneEntryAndDeletesTheEarlierValue) {
  {
    CPropertyBag bag;
    bag.SetAt("IsSuspended", std::make_unique<CountedProperty>(1));
    // SetProperty replaces what SetAt stored under the same name, and the earlier object is
    // deleted at once, so live is 1 and not 2.
    bag.SetProperty("IsSuspended", std::make_unique<CountedProperty>(2));
    EXPECT_EQ(1, CountedProperty::live);
    EXPECT_EQ(1, bag.GetCount());
    EXPECT_EQ(2, static_cast<CIntProperty*>(bag.Lookup("IsSuspended"))->m_value);
    EXPECT_EQ(nullptr, bag.Lookup("issuspended"));
    bag.SetAt("Other", std::make_unique<CountedProperty>(3));
    EXPECT_EQ(2, CountedProperty::live);
    bag.RemoveAll();
    EXPECT_EQ(0, CountedProperty::live);
    EXPECT_EQ(0, bag.GetCount());
    // Left in the bag on purpose: the end of the scope must delete it.
    bag.SetAt("Kept", std::make_unique<CountedProperty>(4));
  }
  EXPECT_EQ(0, CountedProperty::live);
}

TEST(PropertyBag, AStreamErrorStopsAtTheFailingString) {
  CStringListProperty list;
  list.Add("ab");
  list.Add("cd");
  MemoryStream stream;
  stream.FailWritesAfter(4 + 4 + 4 + 2);  // tag, count, the first string, then part of the second
  // The limit is 14 bytes but only 12 arrive, as the second string is refused whole, length and
  // text together.
  EXPECT_EQ(-1, list.Write(stream));
  EXPECT_EQ(ToHex(FromHex("00000004  00000002  0002 6162")), ToHex(stream.Written()));

  CPropertyBag bag;
  bag.SetAt("a", std::make_unique<CLongProperty>(1));
  MemoryStream cut;
  // Count 4, name 3 and kind 4 make 11 bytes; the int64 does not fit in the remaining 2 and leaves
  // nothing behind.
  cut.FailWritesAfter(4 + 3 + 4 + 2);
  EXPECT_EQ(-1, bag.Write(cut));
  EXPECT_EQ(ToHex(FromHex("00000001  0001 61  00000003")), ToHex(cut.Written()));
}

}  // namespace
