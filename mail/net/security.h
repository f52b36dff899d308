#pragma once

#include <QtGlobal>

namespace mail::net {

// How a mail connection (IMAP, POP3 or SMTP) is secured.
enum class Security : quint8 {
    Tls,      // TLS from the first byte
    StartTls, // plain, upgraded (STARTTLS / STLS) before signing in; fails when not offered
    Plain,    // plain, upgraded when the server offers it
};

} // namespace mail::net
