// The product site's pages that the tray program opens, and the opening of an address in the
// user's browser or mail program. GUI thread only.
#pragma once

#include <string>

// GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=" + id.
std::string GetShowArticleUrl(int id);
// GetServerBaseUrl() + "/urls/Help.aspx".
std::string GetHelpUrl();

// Opens url with the desktop's handler of its scheme (QDesktopServices); false when none took it.
bool OpenUrl(const std::string& url);
