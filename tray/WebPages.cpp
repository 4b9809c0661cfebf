#include "tray/WebPages.h"

#include <QDesktopServices>
#include <QUrl>

#include "common/WebRequests.h"

std::string GetShowArticleUrl(int id) { return GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=" + std::to_string(id); }

std::string GetHelpUrl() { return GetServerBaseUrl() + "/urls/Help.aspx"; }

bool OpenUrl(const std::string& url) {
  return QDesktopServices::openUrl(QUrl(QString::fromUtf8(url), QUrl::StrictMode));
}
