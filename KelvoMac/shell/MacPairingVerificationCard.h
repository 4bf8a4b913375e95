// Shown while this device waits for another device to approve its enrollment: the twelve-
// character code the other device must match, and a way to cancel (also Escape).
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kelvo {

class MacPairingVerificationCard : public QWidget {
    Q_OBJECT
public:
    explicit MacPairingVerificationCard(QWidget* parent = nullptr);

    void setCode(const QString& code);
    void setNotice(const std::optional<std::string>& notice);

    QLabel* codeLabel() const { return code_; }
    QLabel* noticeLabel() const { return notice_; }
    QPushButton* cancelButton() const { return cancel_; }

Q_SIGNALS:
    void cancelRequested();

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void restyle();

    QLabel* mark_;
    QLabel* code_;
    QLabel* instruction_;
    QProgressBar* progress_;
    QLabel* notice_;
    QPushButton* cancel_;
};

}  // namespace kelvo
