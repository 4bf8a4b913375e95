// The sign-in window's content for one browser session: the page over the whole area, a top bar
// floating over it (the address capsule with the padlock, the host and the load progress, the
// close button, and the error banner with "Try again"), and the sign-up cover while the session
// prepares the AWS sign-up form. It owns nothing but its widgets; the web view stays the
// session's.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QAbstractButton;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kelvo {

class EmbeddedAWSBrowserSession;

class EmbeddedAWSBrowserView final : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{900, 720};
    static constexpr QSize idealContentSize{1000, 800};

    explicit EmbeddedAWSBrowserView(std::shared_ptr<EmbeddedAWSBrowserSession> session, QWidget* parent = nullptr);
    ~EmbeddedAWSBrowserView() override;

    const std::shared_ptr<EmbeddedAWSBrowserSession>& session() const { return session_; }

    // What the window shows now (tests and the accessibility layer read these).
    // The host as drawn in the capsule, elided in the middle when it has no room for all of it.
    QString hostText() const;
    bool showsPadlock() const;
    bool showsProgress() const;
    // The bar's filled width over the width of its area, 0.03 to 1.
    double progressFraction() const;
    // "Loading, N percent" while loading, else "Loaded".
    QString accessibilityValue() const;
    bool showsError() const;
    QString errorText() const;
    bool showsSignupCover() const;

    QWidget* capsule() const;
    QAbstractButton* closeButton() const;
    QAbstractButton* coverCloseButton() const;
    QPushButton* tryAgainButton() const;

    QSize sizeHint() const override { return idealContentSize; }
    QSize minimumSizeHint() const override { return minimumContentSize; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Coming on screen starts the session's first load once; leaving it, for whatever reason,
    // cancels the session (which does nothing once its sign-in has ended).
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Capsule;
    class Surface;

    void refresh();
    // The close buttons' symbols and the spinner's tint in the appearance in effect.
    void restyle();
    void layoutOverlays();
    void tryAgain();

    std::shared_ptr<EmbeddedAWSBrowserSession> session_;
    Surface* surface_;
    QWidget* topBar_;
    Capsule* capsule_;
    QAbstractButton* closeButton_ = nullptr;
    QWidget* errorBanner_;
    QLabel* errorLabel_;
    QPushButton* tryAgain_;
    QWidget* cover_;
    QAbstractButton* coverClose_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    bool onScreen_ = false;
};

}  // namespace kelvo
