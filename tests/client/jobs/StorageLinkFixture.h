// A messenger connected over loopback TLS to the test peer's storage server, for the transfer
// pieces that talk to the server without a whole backup client: the request state and the
// upload. The peer accepts the tickets the pieces use without a broker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestStorage.h"
#include "client/assembly/CBackupClient.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/PeerFixture.h"
#include "client/protocol/MessageCreators.h"

namespace qb::test {

class StorageLinkFixture : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    m_storage = std::make_unique<qb::peer::TestStorage>(*m_peer);
    m_storage->AddTicket("test ticket");
    m_storage->AddTicket(m_client.GetBrokerTicket());
    QuilletBackup_Client::RegisterMessageCreators(m_factory);
    m_messenger.reset(new Brellix_CppComm::CMessenger(NewStream("localhost").release(), &m_factory, "storage"));
    ASSERT_EQ(0, m_messenger->Connect());
  }
  void TearDown() override { m_messenger.reset(); }

  // The complete messages of a type that reached the peer.
  std::vector<qb::peer::PeerMessage> Received(int32_t type) const {
    std::vector<qb::peer::PeerMessage> out;
    for (const qb::peer::PeerMessage& m : m_peer->Messages()) {
      if (m.type == type && m.complete) out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<qb::peer::TestStorage> m_storage;
  QuilletBackup_Client::CQBMessageFactory m_factory;
  // A client without broker or host: its ticket is "NullBrokerTicket".
  QuilletBackup_Client::CBackupClient m_client{nullptr};
  Brellix_CppComm::CMessengerPtr m_messenger;
};

}  // namespace qb::test
