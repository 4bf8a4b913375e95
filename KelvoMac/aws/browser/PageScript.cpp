/*
 * Turns Qt's callback-style page scripting into awaitable tasks. evaluateInPage waits for
 * whichever comes first, the script's answer or the page's destruction, and turns an invalid
 * answer into nothing. evaluateAsyncFunctionInPage builds on it: one call starts the asynchronous
 * function, which leaves its outcome in a window slot tagged with a fresh id, and later calls poll
 * that slot every 25 ms until it holds a string, fails, disappears, or ten seconds pass.
 */
#include "KelvoMac/aws/browser/PageScript.h"

#include <QUuid>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <nlohmann/json.hpp>

#include "Platform/app/Completion.h"

namespace kelvo {

namespace {

// At most about 400 polls fit in the answer limit, fewer because each poll also waits for a page
// round trip.
constexpr auto kPollInterval = std::chrono::milliseconds(25);
// A page that never settles its promise (frozen, or the script waits on the page) counts as a
// failed evaluation after this long.
constexpr auto kAnswerLimit = std::chrono::seconds(10);

// Splices a value into script source as a literal: a string comes out quoted and escaped, a bool
// as true or false.
QString jsonText(const nlohmann::ordered_json& value) {
    return QString::fromStdString(value.dump());
}

}  // namespace

QCoro::Task<std::optional<QVariant>> evaluateInPage(QPointer<QWebEnginePage> page, QString expression,
                                                    CancellationToken token) {
    // A page already gone runs nothing.
    if (!page) co_return std::nullopt;
    Completion<QVariant> answer;
    page->runJavaScript(expression, QWebEngineScript::MainWorld,
                        [answer](const QVariant& value) mutable { answer.resolve(value); });
    // A page deleted before it answered may never call back: its destruction ends the wait.
    struct Watch {
        QMetaObject::Connection connection;
        // Dropping the connection when the task ends keeps a page destroyed later from resolving a
        // wait that has finished.
        ~Watch() { QObject::disconnect(connection); }
    } watch{QObject::connect(page.data(), &QObject::destroyed, [answer]() mutable { answer.resolve(QVariant()); })};
    auto value = co_await answer.wait(std::move(token));
    // The destroyed handler resolves with an invalid QVariant, so a vanished page reads as nothing
    // here.
    if (!value.isValid()) co_return std::nullopt;
    co_return value;
}

QCoro::Task<std::optional<QString>> evaluateAsyncFunctionInPage(QPointer<QWebEnginePage> page, QString body,
                                                                nlohmann::ordered_json arguments,
                                                                SleepScheduler& scheduler, CancellationToken token) {
    const QString slot = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QStringList names;
    QStringList values;
    // An ordered object keeps insertion order, so parameter names and call values stay paired by
    // position: {"email": "a@b", "submit": false} declares (email, submit) and calls run("a@b",
    // false).
    for (const auto& [name, value] : arguments.items()) {
        names << QString::fromStdString(name);
        values << jsonText(value);
    }
    // The slot is tagged with this run's id: a page that navigated meanwhile has no such slot.
    const QString launch = QStringLiteral(
                               "(function () {\n"
                               "  const slot = { id: %1, done: false, failed: false, value: null };\n"
                               "  window.__kelvoPageScript = slot;\n"
                               "  const run = async function (%2) {\n%3\n};\n"
                               "  run(%4).then(\n"
                               "    (value) => { slot.done = true; slot.value = value; },\n"
                               "    () => { slot.done = true; slot.failed = true; });\n"
                               "  return true;\n"
                               "})()")
                               .arg(jsonText(slot.toStdString()), names.join(QStringLiteral(", ")), body,
                                    values.join(QStringLiteral(", ")));
    const auto launched = co_await evaluateInPage(page, launch, token);
    // A body with a syntax error stops the whole launcher from running, so no true comes back and
    // the call gives nothing.
    if (!launched || launched->typeId() != QMetaType::Bool || !launched->toBool()) co_return std::nullopt;

    const QString poll = QStringLiteral(
                             "(function () {\n"
                             "  const slot = window.__kelvoPageScript;\n"
                             "  if (!slot || slot.id !== %1) return 'gone';\n"
                             "  if (!slot.done) return 'pending';\n"
                             "  if (slot.failed || typeof slot.value !== 'string') return 'failed';\n"
                             "  return 'value:' + slot.value;\n"
                             "})()")
                             .arg(jsonText(slot.toStdString()));
    // The deadline is taken from the scheduler's clock, so a test scheduler controls the ten
    // seconds as well as the pauses.
    const auto deadline = scheduler.clock().continuous() + kAnswerLimit;
    while (scheduler.clock().continuous() < deadline) {
        co_await sleepFor(scheduler, kPollInterval, token);
        const auto state = co_await evaluateInPage(page, poll, token);
        if (!state || state->typeId() != QMetaType::QString) co_return std::nullopt;
        const QString text = state->toString();
        if (text == QLatin1String("pending")) continue;
        // Strips the six-character prefix: "value:ready" gives "ready".
        if (text.startsWith(QLatin1String("value:"))) co_return text.mid(6);
        // Reached for 'gone' and 'failed'.
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

}  // namespace kelvo
