// The fetch of an installation's current invitation for the pairing resolver.
#include <QPointer>

#include <nlohmann/json.hpp>

#include "KelvoMac/connection/AppModel.h"
#include "Platform/app/HttpClient.h"
#include "Platform/core/Errors.h"
#include "Platform/core/Json.h"

namespace kelvo {

QCoro::Task<Bytes> AppModel::fetchPairingData(URL url) {
    HttpRequest request;
    request.url = url.string();
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    HttpClient http(*scheduler_);
    HttpResponse reply;
    try {
        reply = co_await http.send(std::move(request), {}, 2 * 1024 * 1024);
    } catch (const HttpBodyTooLarge&) {
        throw KelvoError("Setup response is too large.");
    }
    if (reply.status < 200 || reply.status > 299)
        throw KelvoError("Pairing request failed (HTTP " + std::to_string(reply.status) + "). Try again.");
    json::Json object;
    try {
        object = json::parse(toString(reply.body));
    } catch (const json::JsonError&) {
        throw KelvoError("Invalid setup response.");
    }
    if (!object.is_object()) throw KelvoError("Invalid setup response.");
    co_return toBytes(json::write(object));
}

}  // namespace kelvo
