// Text helpers of the tray program's pages: case folding for sorting and searching, paths
// shown on one line, local times in the C library's formats, the shortening of long paths in
// the middle, and the text of a failure the service reported. Pure functions, thread-safe.
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

class CRestoreErrorInfo;

// text with every character upper-cased (Unicode simple mapping, so "ł" becomes "Ł"); bytes
// that are not UTF-8 stay as they are. Byte order of the results is code-point order.
std::string UpperCaseUtf8(std::string_view text);
// Appends UpperCaseUtf8(text) to out.
void AppendUpperCaseUtf8(std::string_view text, std::string& out);

// A path or a name as a list shows it, on one line: UTF-8 as it stands, each byte that is not
// UTF-8 as U+FFFD, each control character as its picture (U+2400 + the byte; DEL U+2421).
QString DisplayPath(std::string_view path);

// time (seconds since 1970) in local time, formatted by strftime with format ("%c" is the
// locale's date and time).
QString FormatLocalTime(int64_t time, const char* format);

// text when it has at most longest characters; else its first (longest / 2 - 1) characters,
// "...." and its last (longest / 2 - 1).
QString ShortenPath(const QString& text, int longest);
// How many characters of font fit into width, by the width of a three-character sample,
// plus 3.
int LongestText(int width, const QFont& font);

// The message box of a failure the service reported (message 36): string 155 with the path
// and what happened and what to do (DescribeRefusal).
QString RestoreErrorText(const CRestoreErrorInfo& error);
