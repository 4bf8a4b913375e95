// One running application per user: the first launch listens on a socket in the user's private
// runtime folder; a later launch hands its links to it and ends. The socket is the user's own
// (the folder is 0700 and the socket carries user-only access).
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

    // The socket name for this user and mode (preview runs keep to themselves).
    static QString defaultName(bool preview);

    // Hands `links` to a running instance. True when one took them (this launch should end).
    bool handOff(const QStringList& links, int timeoutMs = 2000);
    // Becomes the running instance. False when the socket cannot be made.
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
