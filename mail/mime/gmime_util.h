#pragma once

// Private to mail/mime: the only header that includes the MIME library. Never include it from a
// public header.

#include <gmime/gmime.h>

#include <QByteArray>
#include <QString>

namespace mail::detail {

// Initialises the MIME library once per process; safe from any thread, cheap after the first call.
void ensureGMime();

// Holds one GObject reference.
template <typename T> class GRef
{
public:
    GRef() = default;
    explicit GRef(T *object) : _object(object) {}
    ~GRef()
    {
        if (_object)
            g_object_unref(_object);
    }
    GRef(const GRef &) = delete;
    GRef &operator=(const GRef &) = delete;
    T *get() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }

private:
    T *_object = nullptr;
};

// A string the library allocated, freed with g_free.
class GString8
{
public:
    explicit GString8(char *text) : _text(text) {}
    ~GString8() { g_free(_text); }
    GString8(const GString8 &) = delete;
    GString8 &operator=(const GString8 &) = delete;
    const char *get() const { return _text; }
    QString toQString() const { return _text ? QString::fromUtf8(_text) : QString(); }

private:
    char *_text;
};

inline QString fromUtf8(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace mail::detail
