// A scripted HTTP/1.1 server on 127.0.0.1 for the transport tests: it records every request
// exactly as it arrived (request line, headers, body) and lets the test answer, stall or hang
// up on each connection.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::test {

struct ReceivedRequest {
    std::string method;
    std::string target;  // exactly as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    QByteArray body;
    QTcpSocket* socket = nullptr;  // to answer later; deleted once the peer has closed

    std::string header(const std::string& name) const;
};

class LocalHttpServer : public QObject {
public:
    // Called once a request is complete; it may answer at once or keep the socket for later.
    using Handler = std::function<void(ReceivedRequest&)>;

    explicit LocalHttpServer(Handler handler = {});
    ~LocalHttpServer() override;

    quint16 port() const { return server_.serverPort(); }
    std::string url(const std::string& pathAndQuery) const;

    std::vector<ReceivedRequest> requests;
    int connectionsOpened = 0;
    int connectionsClosed = 0;

    // A complete reply with Content-Length.
    static void reply(QTcpSocket* socket, int status, const QByteArray& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void accept();
    void readFrom(QTcpSocket* socket);

    QTcpServer server_;
    Handler handler_;
    std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> buffers_;
};

}  // namespace kelvo::test
