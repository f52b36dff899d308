/*
 * Runs the MIME library's initialisation exactly once per process through std::call_once.
 */
#include "mail/mime/gmime_util.h"

#include <mutex>

namespace mail::detail {

void ensureGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace mail::detail
