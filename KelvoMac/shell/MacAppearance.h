// Light and dark follow the desktop: the desktop portal's colour-scheme preference (GNOME, KDE and
// others publish it) switches the application between a light and a dark palette, also while the
// application runs. KELVO_APPEARANCE=light or dark fixes one (previews and screenshots).
#pragma once

#include <QObject>
#include <QPalette>

class QDBusVariant;

namespace kelvo {

class MacAppearance : public QObject {
    Q_OBJECT
public:
    enum class Scheme { followDesktop, light, dark };

    explicit MacAppearance(QObject* parent = nullptr);

    // Starts following: applies the fixed scheme of the environment, else asks the portal.
    void start();
    void apply(Scheme scheme);

    static QPalette darkPalette();
    // The portal's value: 1 prefers dark, 2 prefers light, 0 has no preference.
    static Scheme fromPortalValue(uint value);

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QPalette light_;
};

}  // namespace kelvo
