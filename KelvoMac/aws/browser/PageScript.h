// Scripts run in a sign-in page's own content world, as awaitable tasks. Qt hands back a
// script's value only synchronously, so an asynchronous function runs in the page with its
// arguments passed as JSON, leaves its outcome in a slot of the page, and is polled for it.
#pragma once

#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

#include <qcoro/qcorotask.h>
#include <nlohmann/json_fwd.hpp>

#include "Platform/app/CancellationToken.h"
#include "Platform/app/SleepScheduler.h"

class QWebEnginePage;

namespace kelvo {

// The value of an expression; nothing when the page went away or the script could not run.
QCoro::Task<std::optional<QVariant>> evaluateInPage(QPointer<QWebEnginePage> page, QString expression,
                                                    CancellationToken token);

// Runs `body` as the body of an asynchronous function whose named arguments are the keys of
// `arguments` (an object) and returns the string it resolves to. Nothing when the page threw,
// resolved to something else, navigated away or closed meanwhile, or did not answer within
// `limit`. Polls every `interval` on the scheduler.
QCoro::Task<std::optional<QString>> evaluateAsyncFunctionInPage(QPointer<QWebEnginePage> page, QString body,
                                                                nlohmann::ordered_json arguments,
                                                                SleepScheduler& scheduler, CancellationToken token);

}  // namespace kelvo
