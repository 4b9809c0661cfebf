// Plugs the creators of every incoming message of the broker and storage protocols into a
// factory. Call once, before any connection is made.
#pragma once

namespace QuilletBackup_Client {

class CQBMessageFactory;

void RegisterMessageCreators(CQBMessageFactory& factory);

}  // namespace QuilletBackup_Client
