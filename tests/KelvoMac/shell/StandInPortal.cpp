// A stand-in for the desktop portal's settings on the session bus, for the appearance tests: it owns
// org.freedesktop.portal.Desktop and answers Read and ReadOne for the colour scheme, at once or (with
// "late") only when the test says so, as a portal started on demand answers after the window showed;
// and it announces a scheme the test sets with SettingChanged.
//   KelvoStandInPortal SCHEME [late]
// The test drives it through org.brindlevpn.test.StandInPortal on /org/brindlevpn/test:
// SetScheme(u) and Answer() (sends the held answers).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <cstdio>
#include <cstring>

namespace {

const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

class Settings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    Settings(uint scheme, bool late) : scheme_(scheme), late_(late) {}

    void setScheme(uint scheme) {
        scheme_ = scheme;
        Q_EMIT SettingChanged(kGroup, kKey, QDBusVariant(QVariant::fromValue(scheme)));
    }
    void answer() {
        late_ = false;
        for (const QDBusMessage& reply : held_) QDBusConnection::sessionBus().send(reply);
        held_.clear();
    }

public Q_SLOTS:
    // The first version's answer: the value in a variant inside a variant.
    QDBusVariant Read(const QString& group, const QString& key) {
        return answer(group, key, QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_))));
    }
    QDBusVariant ReadOne(const QString& group, const QString& key) {
        return answer(group, key, QVariant::fromValue(scheme_));
    }

Q_SIGNALS:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QDBusVariant answer(const QString& group, const QString& key, const QVariant& value) {
        if (group != kGroup || key != kKey) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
            return {};
        }
        if (!late_) return QDBusVariant(value);
        setDelayedReply(true);
        held_ << message().createReply(QVariant::fromValue(QDBusVariant(value)));
        return {};
    }

    uint scheme_;
    bool late_;
    QList<QDBusMessage> held_;
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.brindlevpn.test.StandInPortal")
public:
    explicit Control(Settings& settings) : settings_(settings) {}

public Q_SLOTS:
    void SetScheme(uint scheme) { settings_.setScheme(scheme); }
    void Answer() { settings_.answer(); }

private:
    Settings& settings_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCHEME [late]\n", argv[0]);
        return 2;
    }
    qRegisterMetaType<QDBusVariant>();
    Settings settings(QString::fromLocal8Bit(argv[1]).toUInt(), argc > 2 && std::strcmp(argv[2], "late") == 0);
    Control control(settings);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
    if (!bus.registerObject(path, &settings, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(QStringLiteral("/org/brindlevpn/test"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "the stand-in portal could not register: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return QCoreApplication::exec();
}

#include "StandInPortal.moc"
