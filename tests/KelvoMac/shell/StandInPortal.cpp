// A stand-in for the desktop portal's settings on the session bus, for the appearance tests: it owns
// org.freedesktop.portal.Desktop and answers Read and ReadOne for the colour scheme, optionally late
// (as a portal started on demand does), and announces a scheme the test sets with SettingChanged.
//   KelvoStandInPortal SCHEME [REPLY_DELAY_MS]
// The test sets the scheme through org.brindlevpn.test.StandInPortal.SetScheme(u) on the same path.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTimer>
#include <cstdio>

namespace {

const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

class Settings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    Settings(uint scheme, int delayMs) : scheme_(scheme), delayMs_(delayMs) {}

    void setScheme(uint scheme) {
        scheme_ = scheme;
        Q_EMIT SettingChanged(kGroup, kKey, QDBusVariant(QVariant::fromValue(scheme)));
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
        if (delayMs_ <= 0) return QDBusVariant(value);
        setDelayedReply(true);
        const QDBusMessage reply = message().createReply(QVariant::fromValue(QDBusVariant(value)));
        QTimer::singleShot(delayMs_, this, [connection = connection(), reply] { connection.send(reply); });
        return {};
    }

    uint scheme_;
    int delayMs_;
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.brindlevpn.test.StandInPortal")
public:
    explicit Control(Settings& settings) : settings_(settings) {}

public Q_SLOTS:
    void SetScheme(uint scheme) { settings_.setScheme(scheme); }

private:
    Settings& settings_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCHEME [REPLY_DELAY_MS]\n", argv[0]);
        return 2;
    }
    qRegisterMetaType<QDBusVariant>();
    Settings settings(QString::fromLocal8Bit(argv[1]).toUInt(), argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0);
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
