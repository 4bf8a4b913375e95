#include "KelvoMac/settings/SettingsFormSection.h"

#include <QStyle>

#include <QAbstractButton>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "KelvoMac/shell/BrandPalette.h"
#include "KelvoMac/shell/ShellText.h"

namespace kelvo {

SettingsFormSection::SettingsFormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    header_ = new QLabel(header, this);
    header_->setObjectName(QStringLiteral("sectionHeader"));
    header_->setFont(ShellText::font(TextStyle::headline, QFont::DemiBold));
    header_->setContentsMargins(10, 0, 10, 0);
    header_->setVisible(!header.isEmpty());
    layout->addWidget(header_);

    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("sectionCard"));
    card_->setAttribute(Qt::WA_StyledBackground);
    paintCard();
    rows_ = new QVBoxLayout(card_);
    rows_->setContentsMargins(14, 10, 14, 10);
    rows_->setSpacing(10);
    layout->addWidget(card_);

    footer_ = new QLabel(this);
    footer_->setObjectName(QStringLiteral("sectionFooter"));
    footer_->setFont(ShellText::font(TextStyle::footnote));
    footer_->setWordWrap(true);
    footer_->setContentsMargins(10, 0, 10, 0);
    footer_->hide();
    layout->addWidget(footer_);
}

void SettingsFormSection::addRow(QWidget* row) {
    row->setParent(card_);
    rows_->addWidget(row);
}

void SettingsFormSection::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) paintCard();
    QWidget::changeEvent(event);
}

void SettingsFormSection::paintCard() {
    // A style sheet scoped to the card's object name, so rows keep their own look. The window's
    // base colour is no card fill: in light it equals the canvas.
    const QColor fill = BrandPalette::canvasCard().resolved(*this);
    const QColor border = BrandPalette::canvasCardBorder().resolved(*this);
    const QString sheet = QStringLiteral("#sectionCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                              .arg(fill.name(QColor::HexRgb), border.name(QColor::HexRgb));
    if (card_->styleSheet() == sheet) return;
    card_->setStyleSheet(sheet);
    // A card not yet shown keeps the rules its first layout cached; polished again, it takes these.
    card_->style()->unpolish(card_);
    card_->style()->polish(card_);
    card_->update();
}

void SettingsFormSection::setFooter(const QString& text) {
    footer_->setText(text);
    footer_->setVisible(!text.isEmpty());
}

QString SettingsFormSection::header() const {
    return header_->text();
}

QString SettingsFormSection::footer() const {
    return footer_->text();
}

QWidget* SettingsFormSection::labeledRow(const QString& title, const QString& value, QWidget* parent,
                                         QLabel** valueLabel) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = new QLabel(title, row);
    titleLabel->setObjectName(QStringLiteral("rowTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    auto* valueText = new QLabel(value, row);
    valueText->setObjectName(QStringLiteral("rowValue"));
    valueText->setTextFormat(Qt::PlainText);
    valueText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    valueText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(titleLabel);
    layout->addStretch(1);
    layout->addWidget(valueText);
    if (valueLabel) *valueLabel = valueText;
    return row;
}

QWidget* SettingsFormSection::toggleRow(const QString& title, QWidget* parent, QCheckBox** toggle) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* titleLabel = new QLabel(title, row);
    titleLabel->setObjectName(QStringLiteral("rowTitle"));
    auto* box = new QCheckBox(row);
    box->setAccessibleName(title);
    titleLabel->setBuddy(box);
    layout->addWidget(titleLabel);
    layout->addStretch(1);
    layout->addWidget(box);
    *toggle = box;
    return row;
}

void SettingsFormSection::markDestructive(QAbstractButton* button) {
    button->setProperty("role", QStringLiteral("destructive"));
    QPalette palette = button->palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, QColor(0xC6, 0x28, 0x28));
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, QColor(0xC6, 0x28, 0x28));
    button->setPalette(palette);
}

QLabel* SettingsFormSection::footnote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(ShellText::font(TextStyle::footnote));
    label->setWordWrap(true);
    return label;
}

}  // namespace kelvo
