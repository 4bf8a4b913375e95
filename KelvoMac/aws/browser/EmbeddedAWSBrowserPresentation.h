// Puts the presenter's sign-in browser on screen: a window-modal dialog over the main window
// while the presenter holds an embedded browser session; a session with another id replaces the
// dialog, an empty presenter closes it. Dismissing the dialog (Escape, the window's own close)
// takes the session off the presenter, and the window's disappearance cancels the sign-in.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include "KelvoMac/aws/browser/EmbeddedAWSBrowserView.h"

namespace kelvo {

class EmbeddedAWSBrowserPresenter;

class EmbeddedAWSBrowserPresentation final : public QObject {
    Q_OBJECT
public:
    explicit EmbeddedAWSBrowserPresentation(EmbeddedAWSBrowserPresenter& presenter, QObject* parent = nullptr);
    ~EmbeddedAWSBrowserPresentation() override;

    // The application's sign-in browser: sessions on the web engine for every sign-in, shown
    // over the main window. Call once, before the first sign-in.
    static void install();

    QDialog* dialog() const { return dialog_; }
    EmbeddedAWSBrowserView* view() const { return view_; }

private:
    void sessionChanged();
    void close();
    // The main window ("vpn") when it is open; without it the dialog stands alone.
    static QWidget* mainWindow();

    EmbeddedAWSBrowserPresenter& presenter_;
    QPointer<QDialog> dialog_;
    QPointer<EmbeddedAWSBrowserView> view_;
    QUuid shown_;
};

}  // namespace kelvo
