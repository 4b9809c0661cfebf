// The job source's server commands. They are not carried out yet: a command message changes
// nothing and goes unanswered.
#include "service/CJobSourceThread.h"

void CJobSourceThread::DoServerMessage(CServerMessage*) {}

void CJobSourceThread::StartUpdateDownload(const std::string&, int, int) {}

void CJobSourceThread::OnUpdateDownloadComplete() {}

void CJobSourceThread::CheckUpdateNotice() {}
