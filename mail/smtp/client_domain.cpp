/*
 * Picks the EHLO domain from two build-time macros, each falling back to a built-in literal when
 * the build defines none.
 */
#include "mail/smtp/client_domain.h"

#ifndef TOLVANE_EHLO_DOMAIN
#define TOLVANE_EHLO_DOMAIN "localhost"
#endif
#ifndef TOLVANE_EHLO_DOMAIN_MICROSOFT
#define TOLVANE_EHLO_DOMAIN_MICROSOFT "[127.0.0.1]"
#endif

namespace mail {

QString smtpClientDomain(bool microsoftAccount)
{
    return microsoftAccount ? QStringLiteral(TOLVANE_EHLO_DOMAIN_MICROSOFT)
                            : QStringLiteral(TOLVANE_EHLO_DOMAIN);
}

} // namespace mail
