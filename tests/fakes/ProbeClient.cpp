// A tiny Qt client for process-level checks of the test setup: it fetches one URL (or opens one
// WebSocket) with the system's proxy settings and the system's trust store, as the application
// does, and prints what came back.
//   probe-client URL                 prints "<status> <body>"; exit 0 on any HTTP reply
//   probe-client --websocket URL     prints "connected" (exit 0) or why the socket closed (exit 1)
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QTimer>
#include <QWebSocket>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    auto arguments = app.arguments();
    arguments.removeFirst();
    const bool websocket = !arguments.isEmpty() && arguments.first() == QStringLiteral("--websocket");
    if (websocket) arguments.removeFirst();
    if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: probe-client [--websocket] URL\n");
        return 2;
    }
    const QUrl url(arguments.first());
    QTimer::singleShot(20'000, &app, [] {
        std::printf("timeout\n");
        QCoreApplication::exit(3);
    });

    if (websocket) {
        QWebSocket socket;
        QObject::connect(&socket, &QWebSocket::connected, [] {
            std::printf("connected\n");
            QCoreApplication::exit(0);
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [&socket] {
            std::printf("closed: %s\n", qPrintable(socket.errorString()));
            QCoreApplication::exit(1);
        });
        socket.open(url);
        return app.exec();
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    auto* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, [reply] {
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            std::printf("error: %s\n", qPrintable(reply->errorString()));
            QCoreApplication::exit(1);
            return;
        }
        std::printf("%d %s\n", status.toInt(), reply->readAll().constData());
        QCoreApplication::exit(0);
    });
    return app.exec();
}
