// "About": the source-code, privacy, terms and support links (opened by the desktop's handler),
// the version, and the application's own update controls from the self-updater.
#pragma once

#include <QUrl>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kelvo {

class Bundle;
class MacUpdater;
class ModelObserver;
class SettingsFormSection;

// The four addresses, from the application's Bundle values (KelvoSourceCodeURL,
// KelvoPrivacyPolicyURL, KelvoTermsURL, KelvoSupportEmail) or their defaults.
struct SettingsLinks {
    QUrl source;
    QUrl privacy;
    QUrl terms;
    QUrl support;  // a mailto: address
    static SettingsLinks of(const Bundle& bundle);
};

class SettingsAboutSection : public QWidget {
    Q_OBJECT
public:
    SettingsAboutSection(MacUpdater& updates, SettingsLinks links, QWidget* parent = nullptr);

    SettingsFormSection* section() const { return section_; }
    QPushButton* link(const QString& title) const;
    QLabel* versionLabel() const { return version_; }
    QPushButton* checkForUpdatesButton() const { return check_; }
    QCheckBox* automaticChecksToggle() const { return automatic_; }
    QLabel* updaterStatusLabel() const { return status_; }

private:
    void refresh();

    MacUpdater& updates_;
    ModelObserver* observer_;
    SettingsFormSection* section_;
    QLabel* version_;
    QPushButton* check_;
    QWidget* automaticRow_;
    QCheckBox* automatic_;
    QLabel* status_;
};

}  // namespace kelvo
