// The desktop's stand-in for a share menu: a button whose menu copies what is shared to the
// clipboard or saves it to a file the user chooses. It shares either a file (its contents and its
// location) or a link (its address).
#pragma once

#include <QString>
#include <QToolButton>
#include <functional>

class QAction;

namespace kelvo {

class SettingsShareButton : public QToolButton {
    Q_OBJECT
public:
    // Asks where to save a file with a suggested name, over `parent`, and answers through `done`
    // with the chosen path, or an empty text when the user cancelled. The answer may come after the
    // call has returned, or never when the question goes with its window.
    using SaveLocationChooser =
        std::function<void(QWidget* parent, const QString& suggestedName, std::function<void(QString)> done)>;

    SettingsShareButton(const QString& label, QWidget* parent = nullptr);

    // What is shared: a local file, or a link (mutually exclusive; the last call wins).
    void shareFile(const QString& path);
    void shareLink(const QString& address);
    QString sharedFile() const { return file_; }
    QString sharedLink() const { return link_; }

    // Copies to the clipboard: a file as its location and its text, a link as its address.
    void copyToClipboard();
    // Asks for a location and, once it is chosen, writes the file's contents (or the link) there
    // whole; an existing file is replaced only once the new one is complete. The question runs no
    // event loop of its own, and an answer that comes after this button is gone writes nothing.
    void saveToFile();

    // The chooser every share button uses (tests replace it); the standard one, also restored by
    // an empty chooser, is the desktop's save dialog, window-modal on `parent` and deleted with it.
    static void setSaveLocationChooser(SaveLocationChooser chooser);

    QAction* copyAction() const { return copy_; }
    QAction* saveAction() const { return save_; }

Q_SIGNALS:
    // A save could not be written: the sentence for the user.
    void saveFailed(const QString& text);

private:
    void writeTo(const QString& target);

    QString file_;
    QString link_;
    QAction* copy_;
    QAction* save_;
};

}  // namespace kelvo
