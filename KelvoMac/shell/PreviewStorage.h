// Where a preview run ("--uitesting") keeps whatever it stores: a private folder below the
// temporary directory, made when the run starts and removed with everything in it when the run
// ends. The application's shared container, the desktop's configuration, data, cache and state
// folders and the temporary directory of the process point into it, so neither the application
// (diagnostics, exports, settings) nor the libraries it loads (file dialogs, font and shader
// caches) write into the user's folders or the machine's shared one; the desktop libraries'
// GSettings stay in memory. The runtime folder (the display's and the single instance's sockets,
// which go when the run ends) and the home folder itself stay as they are.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kelvo {

class PreviewStorage {
public:
    // Makes the folder and points the process's environment at it. Call before anything reads
    // that environment (before the QApplication and any other thread exist). `valid()` is false
    // when no folder could be made; the environment is then left alone.
    PreviewStorage();
    ~PreviewStorage();

    PreviewStorage(const PreviewStorage&) = delete;
    PreviewStorage& operator=(const PreviewStorage&) = delete;

    bool valid() const { return folder_.isValid(); }
    QString path() const { return folder_.path(); }
    // Removes the folder and everything in it now (the process is about to end without its teardown).
    void remove() { folder_.remove(); }

private:
    QTemporaryDir folder_;
};

}  // namespace kelvo
