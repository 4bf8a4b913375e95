// A reply a test scripts for one route of a fake: a status with a body, a dropped connection,
// or a reply held back until the test releases it.
#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>

#include "tests/fakes/RecordedRequest.h"

namespace kelvo::fakes {

struct CannedReply {
    enum class Action {
        Respond,          // send status, headers and body
        Drop,             // close the connection without a reply
        Hold,             // park the request until the fake's releaseHeld(); then answer it as scripted below
        ProcessThenDrop,  // act on the request as usual, then close the connection: a lost reply
    };

    Action action = Action::Respond;
    int status = 200;
    HeaderList headers;  // besides Content-Length, which is always computed
    QByteArray body;
    // Real time before the reply goes out. Tests on virtual time use Hold instead.
    std::chrono::milliseconds delay{0};
    // When true, the reply is used only after the request passed authorization; a refused
    // request gets the refusal and the canned reply stays queued.
    bool afterAuthorization = true;
    // Adds an "apigw-requestid" header as the real gateway does.
    bool includeRequestId = true;
    // When set, the held request (Hold) is answered by the fake's own handling on release
    // instead of by status/body.
    bool releaseToDefault = false;

    static CannedReply json(int status, QByteArray body);
    // {"message": text}, the control API's error body.
    static CannedReply message(int status, const QString& text);
    static CannedReply empty(int status);
    // 503 with the control API's "Status is unconfirmed. Refresh and retry shortly." body.
    static CannedReply unconfirmed();
    static CannedReply drop();
    // Held until released; then handled as if nothing had been scripted.
    static CannedReply hold();
};

}  // namespace kelvo::fakes
