// The product site's addresses that the tray program uses, the setting that makes its web
// requests trust one more CA, and the opening of an address in the user's browser or mail
// program. The address builders and ApplyWebCaFileSetting are thread-safe; OpenUrl is for
// the GUI thread only.
#pragma once

#include <string>

// The user setting "Connection\CaFile" of the tray program: a PEM file of certificates its
// web requests trust besides the system's ("" for none).
inline constexpr char kWebCaFileSubkey[] = "Connection";
inline constexpr char kWebCaFileValue[] = "CaFile";

// GetServerBaseUrl() + "/urls/provision.aspx".
std::string GetProvisionUrl();
// GetServerBaseUrl() + "/urls/ShowArticle.aspx?id=" + id.
std::string GetShowArticleUrl(int id);
// GetServerBaseUrl() + "/urls/Help.aspx".
std::string GetHelpUrl();
// The host name of GetServerBaseUrl(), as the texts that send the user to the site name it.
std::string GetWebHost();

// Reads "Connection\CaFile" from the user's settings and hands it to the web requests
// (SetWebCaFile).
void ApplyWebCaFileSetting();

// Opens url with the desktop's handler of its scheme (QDesktopServices); false when none took it.
bool OpenUrl(const std::string& url);
