// The search field above the location list. `text` follows every keystroke; setting it from
// outside replaces the content only when it differs, so typing is never disturbed.
#pragma once

#include <QLineEdit>
#include <QString>

namespace kelvo {

class MacLocationSearch : public QLineEdit {
    Q_OBJECT
public:
    explicit MacLocationSearch(QWidget* parent = nullptr);

    // Brings the field in line with its owner's text and enabled state.
    void sync(const QString& text, bool enabled);

protected:
    void changeEvent(QEvent* event) override;

private:
    // The placeholder in the brand's secondary ink: the desktop's own placeholder colour may read at
    // less than 4.5:1 on the field.
    void paintPlaceholder();

Q_SIGNALS:
    // The user changed the text (every keystroke).
    void searchChanged(const QString& text);
};

}  // namespace kelvo
