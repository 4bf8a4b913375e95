// "Delete server": the one control of the settings that deletes the current server and its disk.
// A press captures the session and the location's name; "Delete server in …?" confirms before the
// model is asked, and the model ignores a confirmation that no longer fits the session.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace kelvo {

class AppModel;
class ModelObserver;

class DeleteServerButton : public QPushButton {
    Q_OBJECT
public:
    explicit DeleteServerButton(AppModel& model, QWidget* parent = nullptr);

    const std::optional<std::string>& sessionToDelete() const { return sessionToDelete_; }
    const QString& locationName() const { return locationName_; }

    // The confirmation's title for a location name.
    static QString confirmationTitle(const QString& locationName);

private:
    void pressed();
    void refresh();
    static QCoro::Task<> confirm(QPointer<DeleteServerButton> self, QString title);

    AppModel& model_;
    std::optional<std::string> sessionToDelete_;
    QString locationName_;
    ModelObserver* observer_;
};

}  // namespace kelvo
