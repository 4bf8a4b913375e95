// Light and dark follow the desktop: the desktop portal's colour-scheme preference (GNOME, KDE and
// others publish it) switches the application between a light and a dark palette, also while the
// application runs. KELVO_APPEARANCE=light or dark fixes one (previews and screenshots).
#pragma once

#include <QObject>
#include <QPalette>

class QDBusMessage;

namespace kelvo {

class MacAppearance : public QObject {
    Q_OBJECT
public:
    enum class Scheme { followDesktop, light, dark };

    explicit MacAppearance(QObject* parent = nullptr);

    // Starts following: applies the fixed scheme of the environment, else asks the portal and
    // follows its changes.
    void start();
    // Switches the whole application: every window, screen and sheet, shown or opened later.
    void apply(Scheme scheme);

    static QPalette darkPalette();
    // The portal's value: 1 prefers dark, 2 prefers light, 0 has no preference.
    static Scheme fromPortalValue(uint value);

private Q_SLOTS:
    // The portal's SettingChanged(group, key, value).
    void settingChanged(const QDBusMessage& message);

private:
    QPalette light_;
    // A change the portal announced is newer than the answer to the first question.
    bool changed_ = false;
};

}  // namespace kelvo
