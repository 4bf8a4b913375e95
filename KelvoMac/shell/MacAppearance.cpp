#include "KelvoMac/shell/MacAppearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStyle>
#include <QWidget>

namespace kelvo {

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString kColorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
uint unwrap(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value.toUInt();
}
}  // namespace

MacAppearance::MacAppearance(QObject* parent) : QObject(parent), light_(QApplication::palette()) {}

MacAppearance::Scheme MacAppearance::fromPortalValue(uint value) {
    if (value == 1) return Scheme::dark;
    if (value == 2) return Scheme::light;
    return Scheme::followDesktop;
}

void MacAppearance::start() {
    const QByteArray fixed = qgetenv("KELVO_APPEARANCE");
    if (fixed == "dark") return apply(Scheme::dark);
    if (fixed == "light") return apply(Scheme::light);

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The slot takes the whole message: a slot with a QDBusVariant parameter is refused (and no
    // match rule added) while that type is not yet registered with Qt's meta types.
    bus.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QDBusMessage)));
    QDBusMessage read =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    read << kAppearanceGroup << kColorSchemeKey;
    // Asked without blocking: the window shows at once and turns dark when the answer comes, which
    // a portal started on demand gives late (hence the bus's own time-out).
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        QDBusPendingReply<QVariant> reply = *call;
        if (!reply.isError() && !changed_) apply(fromPortalValue(unwrap(reply.value())));
        call->deleteLater();
    });
}

void MacAppearance::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 3) return;
    if (arguments[0].toString() != kAppearanceGroup || arguments[1].toString() != kColorSchemeKey) return;
    changed_ = true;
    apply(fromPortalValue(unwrap(arguments[2])));
}

void MacAppearance::apply(Scheme scheme) {
    // Without a preference the desktop theme's own palette stays.
    const QPalette palette = scheme == Scheme::dark ? darkPalette() : light_;
    // The appearance in force given again (the portal's answer on a desktop the application already
    // follows) changes nothing: every screen stays as it is.
    if (palette == QApplication::palette()) return;
    QApplication::setPalette(palette);
    // Every widget has its palette changed and repaints; a widget under a style sheet keeps the
    // palette the sheet gave it from the old one until polished again.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->testAttribute(Qt::WA_StyleSheet)) continue;
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

QPalette MacAppearance::darkPalette() {
    QPalette palette;
    const QColor window(0x1C, 0x1C, 0x1E), base(0x2A, 0x2A, 0x2C), text(0xF5, 0xF5, 0xF5);
    const QColor disabled(0x80, 0x80, 0x80);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x36));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x2E, 0x2E, 0x30));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4A));
    palette.setColor(QPalette::Midlight, QColor(0x3A, 0x3A, 0x3C));
    palette.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x58));
    palette.setColor(QPalette::Dark, QColor(0x10, 0x10, 0x10));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0xA5, 0xA5, 0xA5));
    palette.setColor(QPalette::Highlight, QColor(0x4F, 0xC3, 0xF7));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Link, QColor(0x4F, 0xC3, 0xF7));
    for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

}  // namespace kelvo
