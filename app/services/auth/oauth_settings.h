#pragma once

#include "app/models/gmail_client_credentials.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tolvane {

class HttpClient;
class UrlLauncher;

// Where the sign-in services reach the providers. The hosts are settings of the build; the paths
// are the providers' own.
struct OAuthEndpoints
{
    QString googleAuthorization;
    QString googleToken;
    QString googleUserInfo;
    QString microsoftAuthorization;
    QString microsoftToken;

    // HTTPS on the build's hosts.
    static OAuthEndpoints fromBuild();
    // Every endpoint under one origin ("http://127.0.0.1:4711"): a stand-in provider in tests.
    static OAuthEndpoints at(const QString &origin);
};

// Space-separated scope texts, the same at authorisation, code exchange and refresh.
QString googleScopes();
QString microsoftScopes();

struct OAuthTimeLimits
{
    std::chrono::milliseconds redirectWait{std::chrono::seconds(300)};
    // Google's and Microsoft's; a hung provider must not keep the browser tab and the sheet
    // waiting.
    std::chrono::milliseconds codeExchange{std::chrono::seconds(20)};
    std::chrono::milliseconds googleRefresh{std::chrono::seconds(15)};
    std::chrono::milliseconds microsoftRefresh{std::chrono::seconds(20)};
    std::chrono::milliseconds profilePicture{std::chrono::seconds(10)};
};

// What the sign-in services talk to. A missing client or launcher is replaced by the desktop's own
// (QNetworkAccessManager, QDesktopServices) when a service is constructed.
struct OAuthEnvironment
{
    OAuthEndpoints endpoints = OAuthEndpoints::fromBuild();
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<UrlLauncher> launcher;
    OAuthTimeLimits limits;
};

// The Google client pair this build ships with, used while the user has set none of their own.
GmailClientCredentials defaultGmailClient();

} // namespace tolvane
