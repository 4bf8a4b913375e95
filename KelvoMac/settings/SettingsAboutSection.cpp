/*
 * Builds the About section from SettingsLinks and MacUpdater. It shows four link buttons that open
 * their address with the desktop's handler, a version row, a check-for-updates button, an
 * automatic-checks toggle and a status footnote. A ModelObserver watching the updater calls
 * refresh on each change. refresh also runs once at the end of construction and after every toggle
 * click. As a result the controls mirror what the updater reports rather than what the user just
 * clicked.
 */
#include "KelvoMac/settings/SettingsAboutSection.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KelvoMac/settings/SettingsFormSection.h"
#include "KelvoMac/shell/AppVersionText.h"
#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ModelObserver.h"
#include "KelvoMac/shell/ShellText.h"
#include "KelvoMac/shell/updater/AppcastUpdater.h"
#include "KelvoMac/shell/updater/MacUpdater.h"
#include "Platform/core/Bundle.h"

namespace kelvo {

namespace {
// Reads the key from the bundle, or uses the fallback when the key is absent, and parses it in
// strict mode. For example, a value such as "privacy" parses as a relative URL and is replaced by
// the fallback.
QUrl valueOr(const Bundle& bundle, const char* key, const char* fallback) {
    const QUrl url(QString::fromStdString(bundle.string(key).value_or(fallback)), QUrl::StrictMode);
    // A value that is no absolute address falls back to the default, which always is one.
    return url.isValid() && !url.isRelative() ? url : QUrl(QString::fromLatin1(fallback));
}
}  // namespace

// Each of the four addresses is resolved on its own, so one bad bundle value leaves the other
// three as configured.
SettingsLinks SettingsLinks::of(const Bundle& bundle) {
    return SettingsLinks{
        valueOr(bundle, "KelvoSourceCodeURL", "https://brindlevpn.org/source/"),
        valueOr(bundle, "KelvoPrivacyPolicyURL", "https://brindlevpn.org/privacy/"),
        valueOr(bundle, "KelvoTermsURL", "https://brindlevpn.org/terms/"),
        valueOr(bundle, "KelvoSupportEmail", "mailto:support@brindlevpn.org"),
    };
}

SettingsAboutSection::SettingsAboutSection(MacUpdater& updates, SettingsLinks links, QWidget* parent)
    : QWidget(parent), updates_(updates) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    section_ = new SettingsFormSection(QStringLiteral("About"), this);
    section_->setObjectName(QStringLiteral("aboutSection"));
    layout->addWidget(section_);

    // The array order is the display order. link() later finds a button by this exact title text,
    // so renaming a title changes what callers of link() must pass.
    const std::pair<QString, QUrl> entries[] = {
        {QStringLiteral("OpenVPN source"), links.source},
        {QStringLiteral("Privacy Policy"), links.privacy},
        {QStringLiteral("Terms of Service"), links.terms},
        {QStringLiteral("Contact support"), links.support},
    };
    for (const auto& [title, url] : entries) {
        auto* button = new QPushButton(title);
        button->setObjectName(QStringLiteral("aboutLink"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(url.toString());
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0; color: palette(link); }"));
        // The url is captured by value, so each button keeps its own address.
        connect(button, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
        section_->addRow(button);
    }

    // labeledRow hands the value label back through version_, which must be filled before version_
    // is used on the next line.
    auto* versionRow = SettingsFormSection::labeledRow(QStringLiteral("Version"),
                                                       QString::fromStdString(appVersionText()), nullptr, &version_);
    version_->setObjectName(QStringLiteral("appBuildNumber"));
    section_->addRow(versionRow);

    check_ = new QPushButton(QStringLiteral("Check for Updates…"));
    check_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    check_->setAutoDefault(false);
    section_->addRow(check_);
    // Both guards apply: when the updater reports it cannot check, or has no controller, the click
    // does nothing.
    connect(check_, &QPushButton::clicked, this, [this] {
        if (updates_.canCheckForUpdates() && updates_.controller()) updates_.controller()->checkForUpdates();
    });

    automaticRow_ =
        SettingsFormSection::toggleRow(QStringLiteral("Automatically check for updates"), nullptr, &automatic_);
    automatic_->setObjectName(QStringLiteral("automaticUpdateChecksToggle"));
    section_->addRow(automaticRow_);
    // The toggle writes the updater's own setting; what it shows follows the wrapper.
    connect(automatic_, &QCheckBox::clicked, this, [this](bool on) {
        // With no controller the write is skipped, and refresh then resets the checkbox to the
        // updater's reported value, so the click is visually undone.
        if (updates_.controller()) updates_.controller()->setAutomaticallyChecksForUpdates(on);
        refresh();
    });

    status_ = SettingsFormSection::footnote(QString(), nullptr);
    status_->setObjectName(QStringLiteral("updaterStatus"));
    ShellText::setColor(status_, BrandPalette::secondaryInk());
    section_->addRow(status_);

    // Refresh runs on every updater change notification, and once now so the first display already
    // shows the current state.
    observer_ = new ModelObserver([this] { refresh(); }, this);
    observer_->watch(&updates_);
    refresh();
}

// Searches this section's aboutLink buttons for exact text and returns null when no title matches.
// For example, "Privacy policy" with a lowercase p finds nothing.
QPushButton* SettingsAboutSection::link(const QString& title) const {
    for (auto* button : section_->findChildren<QPushButton*>(QStringLiteral("aboutLink")))
        if (button->text() == title) return button;
    return nullptr;
}

// The automatic-checks row and the status footnote are never shown together. Once the updater has
// started only the toggle shows; before that only the status text shows.
void SettingsAboutSection::refresh() {
    check_->setEnabled(updates_.canCheckForUpdates());
    automaticRow_->setVisible(updates_.isStarted());
    automatic_->setChecked(updates_.automaticallyChecksForUpdates());
    status_->setVisible(!updates_.isStarted());
    status_->setText(updates_.status());
}

}  // namespace kelvo
