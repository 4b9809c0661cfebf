/*
 * Turns raw bytes and service data into text for the pages. Upper-casing walks the UTF-8 by hand,
 * decoding, mapping and re-encoding one character at a time, so that malformed bytes pass through
 * unchanged; DisplayPath lets Qt replace them instead, since its result is only shown.
 */
#include "tray/TrayText.h"

#include <QChar>
#include <QFontMetrics>
#include <ctime>

#include "tray/ServiceAdmin.h"
#include "tray/TrayStrings.h"
#include "tray/uiclient/CRestoreErrorInfo.h"
#include "tray/uiclient/RefusalText.h"

namespace {

// The code point of the UTF-8 sequence at text[at] and its length; 0 bytes when the bytes
// there are no well-formed sequence.
char32_t DecodeUtf8(std::string_view text, size_t at, size_t& length) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and defeat the range
  // tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t count;
  char32_t code;
  char32_t least;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2, code = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3, code = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4, code = lead & 0x07, least = 0x10000;
  } else {
    length = 0;
    return 0;
  }
  if (at + count > text.size()) {
    length = 0;
    return 0;
  }
  for (size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      length = 0;
      return 0;
    }
    // Each continuation byte adds six bits: C5 82 starts as 5 and becomes 0x140 | 2 = 0x142, "ł".
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values beyond Unicode.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    length = 0;
    return 0;
  }
  length = count;
  return code;
}

void EncodeUtf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

void AppendUpperCaseUtf8(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++at;
      continue;
    }
    size_t length;
    const char32_t code = DecodeUtf8(text, at, length);
    if (length == 0) {
      // Only one byte is skipped, so a valid character right after it is still found.
      out += c;
      ++at;
      continue;
    }
    EncodeUtf8(QChar::toUpper(code), out);
    at += length;
  }
}

std::string UpperCaseUtf8(std::string_view text) {
  std::string out;
  AppendUpperCaseUtf8(text, out);
  return out;
}

QString DisplayPath(std::string_view path) {
  QString text = QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
  for (QChar& c : text) {
    const char16_t unit = c.unicode();
    if (unit < 0x20) {
      // A tab (0x09) becomes U+2409.
      c = QChar(static_cast<char16_t>(0x2400 + unit));
    } else if (unit == 0x7F) {
      c = QChar(char16_t{0x2421});
    }
  }
  return text;
}

QString FormatLocalTime(int64_t time, const char* format) {
  const time_t t = static_cast<time_t>(time);
  struct tm local {};
  char text[256];
  // An empty result stands for a failed conversion, or for output that is empty or does not fit
  // the buffer.
  if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, format, &local) == 0) return QString();
  return QString::fromLocal8Bit(text);
}

QString ShortenPath(const QString& text, int longest) {
  if (text.size() <= longest) return text;
  // A longest of 20 keeps 9 characters on each side of the dots; below 4 nothing is left to keep.
  const int keep = longest / 2 - 1;
  if (keep <= 0) return QStringLiteral("....");
  return text.left(keep) + QStringLiteral("....") + text.right(keep);
}

int LongestText(int width, const QFont& font) {
  const int sample = QFontMetrics(font).horizontalAdvance(QStringLiteral("ABC"));
  const int perCharacter = sample / 3;
  // With a 27 pixel sample, width 200 gives 200 / 9 + 3 = 25. A zero character width gives 3
  // instead of a division by zero.
  return (perCharacter > 0 ? width / perCharacter : 0) + 3;
}

QString RestoreErrorText(const CRestoreErrorInfo& error) {
  // Both values go into one arg call, so a "%2" within the path is not taken for a placeholder.
  return QString::fromUtf8(QbString(155))
      .arg(DisplayPath(error.m_filePath),
           QString::fromStdString(
               DescribeRefusal(error.m_errorCode, error.m_errorText, error.m_osError, IsServiceAdmin())));
}
