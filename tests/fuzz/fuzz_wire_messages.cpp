// Server messages as the messenger reads them: each header, then the body and any item
// through the message factory's readers and receivers, over a stream that serves the input
// and then ends.
#include <cerrno>

#include "FuzzSupport.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CRulesReceiver.h"
#include "client/protocol/MessageCreators.h"
#include "platform/Sync.h"
#include "support/MemoryStream.h"

using namespace Brellix_CppComm;
using namespace QuilletBackup_Client;

namespace {

// Ends with a failed wait once the input is read, which stops the read thread.
class FuzzStream : public qb::test::MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  int WaitForData(int, int& error) override {
    error = Left() ? 0 : ECONNRESET;
    return Left() ? 1 : 0;
  }
};

class Ending : public CMessengerListener {
 public:
  void OnMessengerProblem(int32_t) override { done.Set(); }
  qb::platform::Event done{true};
};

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
  static CQBMessageFactory* factory = [] {
    auto* made = new CQBMessageFactory();
    RegisterMessageCreators(*made);
    made->SetReceiverCreator(&receivers);
    return made;
  }();
  Ending ending;
  Drop drop;
  CMessengerPtr messenger(new CMessenger(new FuzzStream(std::string(qb::fuzz::View(data, size))), factory, "fuzz"));
  messenger->SetListener(&ending);
  messenger->AddHandler(&drop);
  if (messenger->Connect() == kMsgOk) ending.done.Wait(30000);
  messenger->DisConnect();
  messenger->RemoveHandler(&drop);
  return 0;
}
