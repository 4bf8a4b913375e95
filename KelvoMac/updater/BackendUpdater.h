// The backend updater: finds, verifies and applies backend updates. This first form holds no
// update; the updater itself fills it in.
#pragma once

#include <QObject>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo {

class BackendUpdater : public QObject {
    Q_OBJECT

public:
    explicit BackendUpdater(QObject* parent = nullptr) : QObject(parent) {}

    // The update in progress, present while one runs or waits to be resumed. None until the
    // updater records updates.
    const std::optional<nlohmann::ordered_json>& record() const { return record_; }
    // The failure text of the recorded update.
    const std::optional<std::string>& error() const { return error_; }

private:
    std::optional<nlohmann::ordered_json> record_;
    std::optional<std::string> error_;
};

}  // namespace kelvo
