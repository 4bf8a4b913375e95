#include "KelvoMac/shell/ShellDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QPushButton>

#include "Platform/app/Completion.h"

namespace kelvo {

QCoro::Task<int> ShellDialog::ask(QWidget* parent, QString objectName, QString title, QString message,
                                  QList<Button> buttons, int defaultIndex) {
    auto* box = new QMessageBox(parent);
    box->setObjectName(objectName);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Brindle VPN"));
    box->setText(title);
    if (!message.isEmpty()) box->setInformativeText(message);
    box->setIcon(QMessageBox::NoIcon);
    // Without a parent window the alert blocks the whole application.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QList<QAbstractButton*> made;
    for (int i = 0; i < buttons.size(); ++i) {
        QPushButton* button = box->addButton(buttons[i].text, buttons[i].role);
        button->setObjectName(QStringLiteral("button%1").arg(i));
        made << button;
        if (i == defaultIndex) box->setDefaultButton(button);
    }
    Completion<int> answer;
    QObject::connect(box, &QMessageBox::finished, box, [box, made, answer]() mutable {
        answer.resolve(static_cast<int>(made.indexOf(box->clickedButton())));
    });
    box->open();
    co_return co_await answer.wait();
}

QCoro::Task<int> ShellDialog::ask(QWidget* parent, QString objectName, QString title, QString message, Button first,
                                  std::optional<Button> second, int defaultIndex) {
    QList<Button> buttons;
    buttons.append(first);
    if (second) buttons.append(*second);
    co_return co_await ask(parent, std::move(objectName), std::move(title), std::move(message), std::move(buttons),
                           defaultIndex);
}

QMessageBox* ShellDialog::find(const QString& objectName) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box && box->objectName() == objectName && box->isVisible()) {
            return box;
        }
    }
    // Window-modal alerts are children of their window.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box && box->objectName() == objectName && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

}  // namespace kelvo
