// The job source's server commands. They are not carried out yet (issue 26): a command
// message changes nothing and goes unanswered.
#include "service/CJobSourceThread.h"

void CJobSourceThread::DoServerMessage(CServerMessage*) {}
