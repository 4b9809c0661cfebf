// The job source's client state report to the storage server. It is not made yet (issue 26):
// message 352 changes nothing.
#include "service/CJobSourceThread.h"

void CJobSourceThread::UploadClientState() {}
