#pragma once

#include <QString>

namespace mail {

// The domain announced in EHLO: a value fixed at build time, one for Microsoft accounts and
// another for every other account (CMake cache TOLVANE_EHLO_DOMAIN[_MICROSOFT]).
QString smtpClientDomain(bool microsoftAccount);

} // namespace mail
