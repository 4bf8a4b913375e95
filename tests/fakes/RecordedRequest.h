// One HTTP request exactly as a fake received it, kept for tests to assert on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace kelvo::fakes {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QString host;                     // the Host header without a port, lower-cased
    QByteArray method;                // as sent
    QByteArray target;                // the raw request target: path, then "?" and the query when present
    QByteArray path;                  // the raw percent-encoded path, as sent
    std::optional<QByteArray> query;  // the raw query without "?"; nullopt when the target has no "?"
    HeaderList headers;               // names and values as received, in order
    QByteArray body;                  // the exact body bytes
    double receivedAt = 0;            // wall time of the fake's clock
    // Why the fake refused the request's authorization; empty when it passed or was not checked.
    QString authFailure;
    // The key id of the signed request that passed verification, or "bearer:" and the token.
    QString authorizedAs;

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<QByteArray> header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const { return header(name).has_value(); }
    // Header names, in order, for checks that no unexpected header was sent.
    QList<QByteArray> headerNames() const;
};

}  // namespace kelvo::fakes
