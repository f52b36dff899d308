#pragma once

// A fresh installation for each test: temporary support directory, its own preference file and
// an in-memory secure store; log lines are captured.
#include "app/services/stores/account_store.h"
#include "platform/preference_store.h"
#include "platform/secure_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

struct StoreFixture
{
    QTemporaryDir dir;
    std::shared_ptr<tolvane::PreferenceStore> preferences =
        std::make_shared<tolvane::PreferenceStore>(
            tolvane::PreferenceStore::filePathIn(dir.path()));
    std::shared_ptr<tolvane::MemorySecureStore> secure =
        std::make_shared<tolvane::MemorySecureStore>();
    LogCapture capture;
    QStringList &logs = capture.lines;

    tolvane::AccountStoreEnvironment environment() const
    {
        return {dir.path(), preferences, secure};
    }

    bool logged(const QString &start) const
    {
        for (const QString &line : logs)
            if (line.startsWith(start))
                return true;
        return false;
    }
};
