// How text from the phone or the disk is shown in the window: every part of the app that puts a
// device or file name on screen goes through here, so none of them needs the model to do it.
#pragma once

#include <QString>

// `text` with control characters and line separators replaced by their visible symbols
// (U+2400...), so a name from the phone or the disk always shows as one line and cannot pass
// for a line of its own.
QString visibleControls(const QString& text);

// A six-character code as two groups of three ("123 456"); any other text unchanged.
QString groupedCode(const QString& code);
// What the phone must connect to: the address, a colon and the port text exactly as typed.
QString addressLine(const QString& address, const QString& portText);
// "No phones paired yet", "1 phone paired", "{n} phones paired".
QString pairedText(int count);
// "Pairing paused for every phone — try again in 0:45".
QString pauseText(int secondsLeft);
