#pragma once

#include <QString>

class Exception;

// The error box's text: the message, with one "." appended when the message is
// not empty and its last character's code lies above that of ".".
QString ErrorBoxText(const QString &message);

// Reports an error that ended an event handler: a modal box with the stop icon,
// an OK button and the application window's title as caption. The silent kind
// (EAbort) is not shown.
void ShowException(const Exception &error);
