// One group of the settings form: an optional header above a rounded card that holds the rows,
// and an optional footer below it. Rows are ordinary widgets added in order. The card has the
// brand's card fill and hairline border, so it stands apart from the canvas it is drawn on in
// light and dark alike.
#pragma once

#include <QString>
#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace kelvo {

class SettingsFormSection : public QWidget {
    Q_OBJECT
public:
    // An empty header shows none.
    explicit SettingsFormSection(const QString& header, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    QVBoxLayout* rows() const { return rows_; }
    QWidget* card() const { return card_; }

    // An empty footer hides it.
    void setFooter(const QString& text);
    QString header() const;
    QString footer() const;

    // A title on the leading side and a value on the trailing side, both plain text.
    static QWidget* labeledRow(const QString& title, const QString& value, QWidget* parent,
                               QLabel** valueLabel = nullptr);
    // A title on the leading side and a switch (an indicator-only check box, named by the title)
    // on the trailing side.
    static QWidget* toggleRow(const QString& title, QWidget* parent, QCheckBox** toggle);
    // Gives a button the destructive look (red label) and the "destructive" role property.
    static void markDestructive(QAbstractButton* button);
    // A wrapped line in the footnote font.
    static QLabel* footnote(const QString& text, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void paintCard();

    QLabel* header_;
    QWidget* card_;
    QVBoxLayout* rows_;
    QLabel* footer_;
};

}  // namespace kelvo
