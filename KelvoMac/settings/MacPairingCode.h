// The add-device sheet: the invitation of the installation's open pairing window drawn once as a
// branded QR code for another device to scan, or "Couldn’t load code. Try again." when no valid
// invitation or image can be made. It only reads; approving the device happens elsewhere.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <optional>

#include "KelvoCore/DeploymentConfiguration.h"
#include "KelvoMac/api/PairingWindowStatus.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace kelvo {

class Clock;

class MacPairingCode : public QDialog {
    Q_OBJECT
public:
    static constexpr QSize kSize{400, 470};

    // `window` and `expected` are copies taken when the sheet is built; `clock` gives the time the
    // invitation is checked at.
    MacPairingCode(PairingWindowStatus window, std::optional<DeploymentConfiguration> expected, const Clock& clock,
                   QWidget* parent = nullptr);

    // Builds and draws the code, once; fills image or error. Runs by itself when the sheet is shown.
    void loadCode();

    const PairingWindowStatus& pairingWindow() const { return window_; }
    const std::optional<QImage>& image() const { return image_; }
    const std::optional<QString>& error() const { return error_; }
    // The exact text the code carries (empty until drawn).
    const QByteArray& codeText() const { return codeText_; }

    QLabel* codeView() const { return codeView_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    PairingWindowStatus window_;
    std::optional<DeploymentConfiguration> expected_;
    const Clock& clock_;
    std::optional<QImage> image_;
    std::optional<QString> error_;
    QByteArray codeText_;
    bool loaded_ = false;
    QStackedLayout* states_;
    QWidget* codePage_;
    QLabel* codeView_;
    QLabel* errorLabel_;
    QProgressBar* spinner_;
    QPushButton* done_;
};

}  // namespace kelvo
