#include "tests/fakes/FakeAWSWebPages.h"

#include "tests/fakes/ConnectProxy.h"

namespace kelvo::fakes {

namespace {

const HeaderList kHtml{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};

// The sign-up form as the AWS page shows it: the button follows the fields' validity; pressing
// it posts the details and then shows the verification step.
constexpr const char* kSignupPage = R"html(<!doctype html>
<html><head><title>Sign up for AWS</title></head>
<body>
<h1>Sign up for AWS</h1>
<form onsubmit="return false">
  <label>Root user email address <input id="emailAddress" type="email" required></label>
  <label>AWS account name <input id="accountName" type="text" required maxlength="50"></label>
  <button type="button" id="verify" disabled> Verify email address </button>
</form>
<script>
const mode = "%MODE%";
const email = document.getElementById('emailAddress');
const name = document.getElementById('accountName');
const button = document.getElementById('verify');
if (mode === 'typedByHand') email.value = 'someone.else@example.org';
function update() {
  button.disabled = mode === 'stuck' || !(email.value && name.value && email.checkValidity() && name.checkValidity());
}
email.addEventListener('input', update);
name.addEventListener('input', update);
button.addEventListener('click', async () => {
  await fetch('/signup/verify', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: email.value, accountName: name.value }) });
  document.body.innerHTML = '<h1>Confirm you are you</h1><label>Verification code <input id="code"></label>';
});
if (mode === 'verification')
  document.body.innerHTML = '<h1>Confirm you are you</h1><label>Verification code <input id="code"></label>';
</script>
</body></html>
)html";

}  // namespace

FakeAWSWebPages::FakeAWSWebPages(const QSslConfiguration& tls, const Clock& clock, QString host, QObject* parent)
    : QObject(parent), server_(tls, clock), host_(std::move(host)) {
    server_.setHandler([this](std::shared_ptr<HttpExchange> exchange) { handle(std::move(exchange)); });
}

bool FakeAWSWebPages::listen() {
    return server_.listen();
}

void FakeAWSWebPages::routeThrough(ConnectProxy& proxy) {
    proxy.route(host_, server_.port());
}

QList<QByteArray> FakeAWSWebPages::verificationRequests() const {
    QList<QByteArray> out;
    for (const auto& r : requests_)
        if (r.method == "POST" && r.path == "/signup/verify") out.append(r.body);
    return out;
}

QByteArray FakeAWSWebPages::signupPage() const {
    const char* mode = "form";
    switch (signup_) {
        case Signup::form: break;
        case Signup::stuck: mode = "stuck"; break;
        case Signup::verification: mode = "verification"; break;
        case Signup::typedByHand: mode = "typedByHand"; break;
    }
    return QByteArray(kSignupPage).replace("%MODE%", mode);
}

void FakeAWSWebPages::handle(std::shared_ptr<HttpExchange> exchange) {
    const auto& request = exchange->request();
    requests_.append(request);
    const QString path = QString::fromUtf8(request.path);
    if (held_.contains(path)) {
        parked_.append(std::move(exchange));
        return;
    }
    if (redirects_.contains(path)) {
        exchange->respond(302, {{"Location", redirects_.value(path)}, {"Cache-Control", "no-store"}}, {});
    } else if (request.method == "GET" && path == QLatin1String("/signup")) {
        exchange->respond(200, kHtml, signupPage());
    } else if (request.method == "POST" && path == QLatin1String("/signup/verify")) {
        exchange->respond(200, {{"Content-Type", "application/json"}}, "{}");
    } else if (request.method == "GET" && pages_.contains(path)) {
        exchange->respond(200, kHtml, pages_.value(path));
    } else {
        exchange->respond(404, kHtml, "<html><body>Not found</body></html>");
    }
}

}  // namespace kelvo::fakes
