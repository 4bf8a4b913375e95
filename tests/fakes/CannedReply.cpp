/*
 * Factories for the usual reply shapes; each starts from the struct's defaults (Respond, 200,
 * authorization first, request id added) and changes only what it names.
 */
#include "tests/fakes/CannedReply.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kelvo::fakes {

CannedReply CannedReply::json(int status, QByteArray body) {
    CannedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return reply;
}

CannedReply CannedReply::message(int status, const QString& text) {
    return json(status, QJsonDocument(QJsonObject{{QStringLiteral("message"), text}}).toJson(QJsonDocument::Compact));
}

// No Content-Type header and an empty body; only the status differs from the defaults.
CannedReply CannedReply::empty(int status) {
    CannedReply reply;
    reply.status = status;
    return reply;
}

CannedReply CannedReply::unconfirmed() {
    return message(503, QStringLiteral("Status is unconfirmed. Refresh and retry shortly."));
}

CannedReply CannedReply::drop() {
    CannedReply reply;
    reply.action = Action::Drop;
    return reply;
}

// releaseToDefault makes the release answer with the fake's normal handling; a Hold set on a
// message() reply answers with that reply's status and body instead.
CannedReply CannedReply::hold() {
    CannedReply reply;
    reply.action = Action::Hold;
    reply.releaseToDefault = true;
    return reply;
}

}  // namespace kelvo::fakes
