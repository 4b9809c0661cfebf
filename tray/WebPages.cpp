/*
 * Builds page addresses from one server base address, so they all follow it when it changes.
 */
#include "tray/WebPages.h"

#include <QDesktopServices>
#include <QUrl>

#include "common/CRegItemBase.h"
#include "common/CRegStrItem.h"
#include "common/WebRequests.h"

std::string GetProvisionUrl() { return GetServerBaseUrl() + "/urls/provision.aspx"; }

std::string GetShowArticleUrl(int id) { return GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=" + std::to_string(id); }

std::string GetHelpUrl() { return GetServerBaseUrl() + "/urls/Help.aspx"; }

// Parsing drops the scheme, port and path; a base that does not parse gives an empty name.
std::string GetWebHost() { return QUrl(QString::fromStdString(GetServerBaseUrl())).host().toStdString(); }

void ApplyWebCaFileSetting() {
  // Read only: the program never writes it.
  const CRegStrItem caFile(kWebCaFileSubkey, kWebCaFileValue, "", 1, CRegItemBase::Hive::CurrentUser);
  SetWebCaFile(caFile.GetValue());
}

bool OpenUrl(const std::string& url) {
  // Strict mode makes a malformed address invalid instead of letting Qt repair it into a different
  // one.
  return QDesktopServices::openUrl(QUrl(QString::fromUtf8(url), QUrl::StrictMode));
}
