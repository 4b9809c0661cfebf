// The tray program's texts, found by their number in one table. The table is constant, so
// both functions are thread-safe.
#pragma once

#include <QString>

// The UTF-8 text of string id; "" when the table has none. Texts with printf conversions are
// filled with QString::asprintf.
const char* QbString(int id);
// The same text as a QString.
QString QbText(int id);
