/*
 * Keeps one process-wide service pointer without owning it: publishing replaces the pointer and
 * deletes nothing, and publishing nullptr withdraws it.
 */
#include "tray/TrayService.h"

#include "tray/DialogHost.h"

namespace {

CQBServiceInterface* g_service = nullptr;

}  // namespace

CQBServiceInterface* GetServiceInterface() { return g_service; }

void PublishServiceInterface(CQBServiceInterface* service) { g_service = service; }

void ShowServiceUnreachable(QWidget* parent, const char* text) {
  DialogHost::MessageBox(parent, QString::fromUtf8(text), QMessageBox::Warning);
}
