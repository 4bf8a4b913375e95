// The in-app browser of one AWS sign-in, as the sign-in drives it. The loopback listener makes
// one session per sign-in through the installed factory, puts it on screen through
// EmbeddedAWSBrowserPresenter and waits for its one-shot completion: the caught loopback
// callback URL, or nothing when the person closed the browser. The embedded web browser
// (EmbeddedAWSBrowserSession) implements it; tests install a scripted stand-in.
#pragma once

#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KelvoMac/aws/AWSSignupDetails.h"

namespace kelvo {

class AWSBrowserSession {
public:
    // Called at most once: with the callback URL exactly as the page asked for it (query
    // included), or with nothing when the person gave up. Never called after stop().
    using Completion = std::function<void(std::optional<std::string> callbackURL)>;

    struct Arguments {
        std::string authorizationURL;                   // the OAuth authorization page of this sign-in
        std::uint16_t callbackPort = 0;                 // the loopback listener's port, part of the callback test
        bool startsWithSignup = false;                  // open the AWS sign-up page instead of the authorization page
        std::optional<AWSSignupDetails> signupDetails;  // dropped by the session unless valid
        Completion completion;
    };

    using Factory = std::function<std::shared_ptr<AWSBrowserSession>(Arguments arguments)>;

    virtual ~AWSBrowserSession() = default;

    // Fixed at construction; the window is presented per id and the listener compares it.
    virtual QUuid id() const = 0;
    // Loads the sign-up page (createAccount) or the authorization page. The window calls it once,
    // when it first shows the session, with startsWithSignup.
    virtual void start(bool createAccount) = 0;
    // The person gave up: reports nothing to the owner, at most once.
    virtual void cancel() = 0;
    // The owner ends the session: no completion is called afterwards and no page reaches it.
    virtual void stop() = 0;

    // The factory the sign-in uses; the application installs the embedded browser's at start.
    static void setFactory(Factory factory);
    // A new session from the installed factory; throws std::logic_error when none is installed.
    static std::shared_ptr<AWSBrowserSession> make(Arguments arguments);
};

}  // namespace kelvo
