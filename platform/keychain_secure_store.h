#pragma once

#include "platform/secure_store.h"

#include <QString>

namespace tolvane {

// SecureStore on the system keychain through QtKeychain (the Secret Service on Linux, the
// Credential Manager on Windows, the Keychain on macOS). There is no plain-text fallback: when no
// keychain answers, every operation fails.
class KeychainSecureStore : public SecureStore
{
public:
    explicit KeychainSecureStore(QString service);

    const QString &service() const { return _service; }

protected:
    QCoro::Task<std::optional<QByteArray>> readEntry(QString key) override;
    QCoro::Task<void> writeEntry(QString key, QByteArray value) override;
    QCoro::Task<void> removeEntry(QString key) override;

private:
    QString _service;
};

} // namespace tolvane
