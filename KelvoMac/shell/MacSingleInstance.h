// One running application per user: the first launch listens on a socket in the user's private
// runtime folder; a later launch hands its links to it and ends. The socket is the user's own:
// the folder must be a directory this user owns with mode 0700 (any other user could otherwise
// make the socket first and take the links), the socket carries user-only access, and links are
// handed only to a listener of this user.
#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace kelvo {

class MacSingleInstance : public QObject {
    Q_OBJECT
public:
    // The most a second launch may send: links are short, and a larger delivery is cut off.
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;

    explicit MacSingleInstance(QString name, QObject* parent = nullptr);
    ~MacSingleInstance() override;

    // The socket name for this user and mode (preview runs keep to themselves), in the runtime
    // folder. Empty when that folder is not private to this user: such a launch runs on its own.
    static QString defaultName(bool preview);
    // The socket's file name in that folder.
    static QString fileName(bool preview);

    // Hands `links` to a running instance of this user. True when one took them (this launch
    // should end); false without a name or when the listener is another user's.
    bool handOff(const QStringList& links, int timeoutMs = 2000);
    // Becomes the running instance. False without a name or when the socket cannot be made.
    bool listen();

    // The links on a launch's command line: every argument that is not an option.
    static QStringList linksFromArguments(const QStringList& arguments);

Q_SIGNALS:
    // Another launch handed over its links (possibly none: it only asked to be shown).
    void linksReceived(const QStringList& links);

private:
    void accept();
    void read(QLocalSocket* socket);

    QString name_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace kelvo
