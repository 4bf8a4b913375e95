// The update screens: how the user sees and drives backend updates.
//  - BackendUpdateSection: the "Updates" section of the settings window and of the required-update
//    screen. Four slots, recomputed from the application model, its updater and the backend policy
//    whenever one of them changes: the update's status, repair, signing in again, the failure.
//  - BackendUpdateObservation: the first time the screen that carries it is shown with a paired
//    installation, adopts an update the backend applies itself, resumes a stored update and
//    refreshes the server status.
//  - RequiredBackendUpdateView: the whole-window screen "Update needed", shown instead of the
//    dashboard while the backend policy forbids new connections to the installed backend.
// The settings button's update badge is the shell's SettingsToolbarItem.
#pragma once

#include <QGroupBox>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace kelvo {

class AppModel;
class BackendUpdater;
class ModelObserver;
class SettingsFormSection;

class BackendUpdateSection : public QGroupBox {
    Q_OBJECT
public:
    explicit BackendUpdateSection(AppModel& model, QWidget* parent = nullptr);

    // The section as a card of the settings form: the card's header carries the title, and the
    // group box draws no frame or title of its own.
    static SettingsFormSection* inCard(AppModel& model, QWidget* parent = nullptr);

    // Rebuilds the slots now (they rebuild by themselves after every change).
    void refresh();

private:
    void addStatus(const AppModel& model, const BackendUpdater& updater);
    void addRepair(const AppModel& model, const BackendUpdater& updater);
    void addSignInAgain(const BackendUpdater& updater);
    void addFailure(const BackendUpdater& updater);
    QWidget* addText(const QString& text, const char* name);

    QPointer<AppModel> model_;
    QWidget* slots_ = nullptr;
    ModelObserver* observer_ = nullptr;
    bool detailsExpanded_ = false;
};

class BackendUpdateObservation : public QObject {
    Q_OBJECT
public:
    // Watches `screen` for being shown; lives as long as it. A presentation ends when the screen
    // is hidden (not when its window is minimised).
    BackendUpdateObservation(AppModel& model, QWidget& screen);

    bool started() const { return started_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<AppModel> model_;
    bool started_ = false;
};

class RequiredBackendUpdateView : public QWidget {
    Q_OBJECT
public:
    explicit RequiredBackendUpdateView(AppModel& model, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QLabel* lead() const { return lead_; }
    QPushButton* disconnectButton() const { return disconnect_; }
    QPushButton* helpButton() const { return help_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void restyle();

    QPointer<AppModel> model_;
    QWidget* column_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* lead_ = nullptr;
    QPushButton* disconnect_ = nullptr;
    QPushButton* help_ = nullptr;
};

}  // namespace kelvo
