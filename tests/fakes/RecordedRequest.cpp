#include "tests/fakes/RecordedRequest.h"

namespace kelvo::fakes {

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

QList<QByteArray> RecordedRequest::headerNames() const {
    QList<QByteArray> names;
    for (const auto& header : headers) names.append(header.first);
    return names;
}

}  // namespace kelvo::fakes
