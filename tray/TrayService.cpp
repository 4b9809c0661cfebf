#include "tray/TrayService.h"

#include "tray/DialogHost.h"

namespace {

CQBServiceInterface* g_service = nullptr;

}  // namespace

CQBServiceInterface* GetServiceInterface() { return g_service; }

void PublishServiceInterface(CQBServiceInterface* service) { g_service = service; }

void ShowServiceUnreachable(QWidget* parent) {
  DialogHost::MessageBox(parent, QString::fromUtf8(kServiceUnreachableText), QMessageBox::Warning);
}
