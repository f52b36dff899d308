#pragma once

#include <QString>

#include <stdexcept>

namespace tolvane {

// Base of every failure this system raises: carries its text as UTF-8 for what() and as QString.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &message)
        : std::runtime_error(message.toStdString()), _message(message)
    {
    }
    const QString &message() const noexcept { return _message; }

private:
    QString _message;
};

// A failure the user sees: its message is one finished sentence, shown unchanged.
class UserFacingError : public Error
{
public:
    using Error::Error;
};

// A time limit on an awaited step ran out; the work itself may still finish later.
class TimeoutError : public Error
{
public:
    using Error::Error;
};

} // namespace tolvane
