#include "KelvoMac/aws/browser/EmbeddedAWSBrowserPresentation.h"

#include <QApplication>
#include <QDialog>
#include <QVBoxLayout>

#include "KelvoMac/aws/EmbeddedAWSBrowserPresenter.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserSession.h"
#include "KelvoMac/aws/browser/EmbeddedAWSBrowserView.h"

namespace kelvo {

EmbeddedAWSBrowserPresentation::EmbeddedAWSBrowserPresentation(EmbeddedAWSBrowserPresenter& presenter, QObject* parent)
    : QObject(parent), presenter_(presenter) {
    connect(&presenter_, &EmbeddedAWSBrowserPresenter::sessionChanged, this,
            &EmbeddedAWSBrowserPresentation::sessionChanged);
    sessionChanged();
}

EmbeddedAWSBrowserPresentation::~EmbeddedAWSBrowserPresentation() {
    close();
}

void EmbeddedAWSBrowserPresentation::install() {
    AWSBrowserSession::setFactory(EmbeddedAWSBrowserSession::factory());
    static auto* presentation = new EmbeddedAWSBrowserPresentation(EmbeddedAWSBrowserPresenter::shared());
    (void)presentation;
}

QWidget* EmbeddedAWSBrowserPresentation::mainWindow() {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("vpn") && widget->isVisible()) return widget;
    return nullptr;
}

void EmbeddedAWSBrowserPresentation::close() {
    if (!dialog_) return;
    QDialog* dialog = dialog_;
    dialog_ = nullptr;
    view_ = nullptr;
    shown_ = QUuid();
    // Hiding is the window's disappearance; the widgets go once the current event is done (the
    // close may come from inside one of the dialog's own buttons).
    dialog->hide();
    dialog->deleteLater();
}

void EmbeddedAWSBrowserPresentation::sessionChanged() {
    auto session = std::dynamic_pointer_cast<EmbeddedAWSBrowserSession>(presenter_.session());
    if (session && dialog_ && shown_ == session->id()) return;
    close();
    if (!session) return;

    QWidget* parent = mainWindow();
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Brindle VPN"));
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new EmbeddedAWSBrowserView(session, dialog);
    layout->addWidget(view);
    dialog->resize(EmbeddedAWSBrowserView::idealContentSize);
    dialog_ = dialog;
    view_ = view;
    shown_ = session->id();
    // Escape or the window's own close: the presenter lets go of the session it still shows.
    connect(dialog, &QDialog::rejected, this, [this, id = shown_] {
        const auto& current = presenter_.session();
        if (current && current->id() == id) presenter_.setSession(nullptr);
    });
    dialog->show();
}

}  // namespace kelvo
