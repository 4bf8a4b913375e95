// The first screen of a device that is not paired: one field for a setup link, pairing link or
// pairing code, an image import for QR codes, and at the bottom the way into access recovery.
// It holds no logic: the root view decides what a submission does.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kelvo {

class BrandWordmark;
class MacGlassGroup;

class MacOnboardingView : public QWidget {
    Q_OBJECT
public:
    explicit MacOnboardingView(QWidget* parent = nullptr);

    QString code() const;
    void setCode(const QString& code);
    // While submitting, the field and both buttons are disabled and a small progress shows.
    void setSubmitting(bool submitting);
    void setPairingNotice(const std::optional<std::string>& notice);
    void setRecoveryBusy(bool busy);

    QLineEdit* field() const { return field_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* recoverButton() const { return recover_; }

Q_SIGNALS:
    // Return in the field (also with an empty field) or Continue: the current text.
    void submitRequested(const QString& text);
    void importRequested();
    void recoverRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();
    void updateContinue();

    BrandWordmark* wordmark_;
    QLabel* title_;
    QLabel* subtitle_;
    MacGlassGroup* group_;
    QLabel* linkSymbol_;
    QLineEdit* field_;
    QPushButton* continue_;
    QPushButton* import_;
    QLabel* notice_;
    QProgressBar* progress_;
    QLabel* recoverQuestion_;
    QPushButton* recover_;
    QProgressBar* recoverProgress_;
};

}  // namespace kelvo
