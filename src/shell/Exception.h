#pragma once

#include <QString>

// The one kind of error the program raises. A handler that fails throws it and
// ends; the application object reports the message in the error box and the
// message loop goes on.
class Exception
{
public:
    explicit Exception(QString message) : message_(std::move(message)) {}
    virtual ~Exception() = default;

    const QString &Message() const { return message_; }

private:
    QString message_;
};

// The silent kind: it ends the handler like any error but is never shown.
class EAbort : public Exception
{
public:
    EAbort() : Exception(QString()) {}
};
