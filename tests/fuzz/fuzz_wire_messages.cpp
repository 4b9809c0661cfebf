// Server messages as the messenger reads them: each header, then the body and any item
// through the message factory's readers and receivers, read and dispatched turn by turn on
// this thread from a stream that serves the input, until a read fails or the input ends.
#include "FuzzSupport.h"
#include "client/assembly/CRulesReceiver.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/MessageCreators.h"
#include "support/MemoryStream.h"

using namespace Brellix_CppComm;
using namespace QuilletBackup_Client;

namespace {

class Drop : public CMessageHandler {
 public:
  void OnMessage(CMessage* message) override {
    if (message) message->Release();
  }
};

class SkipChunk : public CItemReceiver {
 public:
  int ReceiveItem(CStreamBase& stream, CMessage*, int64_t& bytes) override {
    bytes = 0;
    return CMessenger::SkipItem(stream);
  }
};

// The receivers the client gives the items of chunks, listings and rules files.
class Receivers : public CReceiverCreator {
 public:
  CItemReceiver* CreateReceiver(int32_t type, int32_t, const char*, int& owns, CMessage*) override {
    owns = 1;
    const std::string& root = qb::fuzz::Root();
    if (type == mtChunk) return new SkipChunk();
    if (type == mtGetListingResponse) return CreateListingReceiver(root + "/listing.dat", 1 << 20).release();
    if (type == mtAuthReply) return new CRulesReceiver(root);
    owns = 0;
    return nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qb::fuzz::Root();
  static Receivers receivers;
  static Drop drop;
  // One messenger for the run, never connected: each input is a fresh stream.
  static CMessenger* messenger = [] {
    auto* factory = new CQBMessageFactory();
    RegisterMessageCreators(*factory);
    factory->SetReceiverCreator(&receivers);
    auto* made = new CMessenger(nullptr, factory, "fuzz");
    made->AddHandler(&drop);
    return made;
  }();
  messenger->SetStream(new qb::test::MemoryStream(std::string(qb::fuzz::View(data, size))));
  while (messenger->ReadAndDispatch(0) == kMsgOk) {
  }
  return 0;
}
