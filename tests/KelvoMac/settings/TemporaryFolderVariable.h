#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace kelvo::settingstest {

// Points TMPDIR at a folder of the test while the object lives and puts the earlier value back
// after, also when an assertion ends the test early: later tests make their folders where the run
// told them to, not in the system's temporary folder.
class TemporaryFolderVariable {
public:
    explicit TemporaryFolderVariable(const QString& folder)
        : wasSet_(qEnvironmentVariableIsSet("TMPDIR")), previous_(qgetenv("TMPDIR")) {
        set(folder);
    }
    ~TemporaryFolderVariable() {
        if (wasSet_) {
            qputenv("TMPDIR", previous_);
        } else {
            qunsetenv("TMPDIR");
        }
    }
    TemporaryFolderVariable(const TemporaryFolderVariable&) = delete;
    TemporaryFolderVariable& operator=(const TemporaryFolderVariable&) = delete;

    void set(const QString& folder) { qputenv("TMPDIR", QFile::encodeName(folder)); }

private:
    bool wasSet_;
    QByteArray previous_;
};

}  // namespace kelvo::settingstest
