#pragma once

#include <QObject>

namespace tolvane {

// Deletes a QObject on a later turn of the event loop rather than at once: its own coroutines or
// signal handlers may still be running inside it when its owner lets go of it.
struct LaterDeleter
{
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

} // namespace tolvane
