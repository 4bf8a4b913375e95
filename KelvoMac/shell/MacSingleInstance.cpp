#include "KelvoMac/shell/MacSingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace kelvo {

namespace {
// The message: the links, one per line, UTF-8, then an empty line.
QByteArray encode(const QStringList& links) {
    QByteArray message;
    for (const QString& link : links) {
        QString line = link;
        line.remove(QLatin1Char('\n'));
        line.remove(QLatin1Char('\r'));
        message += line.toUtf8() + '\n';
    }
    message += '\n';
    return message;
}

// A directory (not a link to one) that this user owns and nobody else may enter.
bool isPrivateFolder(const QString& folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// Whether the process listening at the other end of a connected socket runs as this user.
bool listenerIsThisUser(qintptr descriptor) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == ::geteuid();
}
}  // namespace

MacSingleInstance::MacSingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

MacSingleInstance::~MacSingleInstance() = default;

QString MacSingleInstance::defaultName(bool preview) {
    // QStandardPaths makes the runtime folder private (0700) when it has to create one, below the
    // temporary folder when XDG_RUNTIME_DIR is not set; another user may have made that name
    // first, and the shared temporary folder itself is no place to meet.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !isPrivateFolder(folder)) return QString();
    return QDir(folder).filePath(fileName(preview));
}

QString MacSingleInstance::fileName(bool preview) {
    return QStringLiteral("org.brindlevpn.BrindleVPN%1-%2.instance")
        .arg(preview ? QStringLiteral(".preview") : QString())
        .arg(::getuid());
}

QStringList MacSingleInstance::linksFromArguments(const QStringList& arguments) {
    QStringList links;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(QLatin1String("-"))) links << arguments[i];
    }
    return links;
}

bool MacSingleInstance::handOff(const QStringList& links, int timeoutMs) {
    if (name_.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // Links carry pairing secrets: they go to this user's own instance only.
    if (!listenerIsThisUser(socket.socketDescriptor())) {
        socket.abort();
        return false;
    }
    socket.write(encode(links).left(kMaxMessageBytes));
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The running instance closes the connection once it has read the message.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

bool MacSingleInstance::listen() {
    if (name_.isEmpty()) return false;
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A socket left by a crashed instance: nobody answered handOff, so it is stale.
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) {
            server_.reset();
            return false;
        }
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &MacSingleInstance::accept);
    return true;
}

void MacSingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        read(socket);
    }
}

void MacSingleInstance::read(QLocalSocket* socket) {
    QByteArray buffer = socket->property("kelvoBuffer").toByteArray();
    buffer += socket->readAll();
    const bool complete = buffer.endsWith("\n\n") || buffer == "\n";
    if (!complete && buffer.size() < kMaxMessageBytes) {
        socket->setProperty("kelvoBuffer", buffer);
        return;
    }
    socket->setProperty("kelvoBuffer", QByteArray());
    QStringList links;
    const QList<QByteArray> lines = buffer.left(kMaxMessageBytes).split('\n');
    for (const QByteArray& line : lines) {
        if (!line.isEmpty()) links << QString::fromUtf8(line);
    }
    socket->disconnectFromServer();
    Q_EMIT linksReceived(links);
}

}  // namespace kelvo
