/*
 * Builds the strings the window shows from raw names, codes, counts and seconds; the functions
 * share no state and return new strings, so they can be called in any order.
 */
#include "Text.hpp"

namespace {
// The bidirectional marks, embeddings, overrides and isolates: invisible, yet they reorder
// whatever follows them.
bool isBidiControl(char16_t u) {
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
           (u >= 0x2066 && u <= 0x2069);
}
}  // namespace

QString visibleControls(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20) {
            // The visible symbols sit at U+2400 plus the control's own code, so a tab (0x09)
            // becomes U+2409.
            shown += QChar(char16_t(0x2400 + u));
        } else if (u == 0x7f) {
            shown += QChar(char16_t(0x2421));
        } else if (u == 0x2028 || u == 0x2029 || u == 0x85) {
            shown += QChar(char16_t(0x2424));
        } else if (isBidiControl(u)) {
            // These are spelled out as a code point padded to four hex digits, so 0x061C gives
            // [U+061C].
            shown += QStringLiteral("[U+%1]").arg(unsigned(u), 4, 16, QChar(u'0')).toUpper();
        } else {
            shown += c;
        }
    }
    return shown;
}

QString groupedCode(const QString& code) {
    // Counted in UTF-16 units; "123456" becomes "123 456".
    if (code.size() != 6) return code;
    return code.left(3) + u' ' + code.mid(3);
}

QString addressLine(const QString& address, const QString& portText) {
    return address + u':' + portText;
}

QString pairedText(int count) {
    if (count == 0) return QStringLiteral("No phones paired yet");
    return QString::number(count) +
           (count == 1 ? QStringLiteral(" phone") : QStringLiteral(" phones")) +
           QStringLiteral(" paired");
}

QString pauseText(int secondsLeft) {
    // Seconds are padded to two digits and minutes are not, so 125 gives 2:05.
    return QStringLiteral("Pairing paused for every phone \u2014 try again in %1:%2")
        .arg(secondsLeft / 60)
        .arg(secondsLeft % 60, 2, 10, QChar(u'0'));
}
