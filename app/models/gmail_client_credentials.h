#pragma once

#include <QString>

namespace tolvane {

// The Google OAuth client pair that the account store hands to the Google sign-in service.
// An empty clientSecret is never sent to the provider.
struct GmailClientCredentials
{
    QString clientId;
    QString clientSecret;

    friend bool operator==(const GmailClientCredentials &,
                           const GmailClientCredentials &) = default;
};

} // namespace tolvane
