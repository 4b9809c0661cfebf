// The job source's client state report to the storage server. It is not made yet: message
// 352 changes nothing.
#include "service/CJobSourceThread.h"

void CJobSourceThread::CheckStatusReport() {}

void CJobSourceThread::UploadClientState() {}

void CJobSourceThread::InitVolumeInformation() {}

void CJobSourceThread::WriteShellFolderMap() {}
