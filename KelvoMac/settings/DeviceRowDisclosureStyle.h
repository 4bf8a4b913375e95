// The collapsible rows of the settings: a header line that toggles the row wherever it is clicked,
// with a chevron that turns a quarter turn while the row is open, and the content indented below.
#pragma once

#include <QAbstractButton>
#include <QWidget>

class QVariantAnimation;

namespace kelvo {

// The header: the chevron and the label, the whole line one button.
class DisclosureHeader : public QAbstractButton {
    Q_OBJECT
public:
    DisclosureHeader(QWidget* label, QWidget* parent);
    qreal chevronAngle() const { return angle_; }
    void setChevronAngle(qreal degrees);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal angle_ = 0;
};

class DeviceRowDisclosureStyle : public QWidget {
    Q_OBJECT
public:
    // Takes `label` and `content` as its own; starts collapsed.
    DeviceRowDisclosureStyle(QWidget* label, QWidget* content, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    DisclosureHeader* header() const { return header_; }
    QWidget* content() const { return content_; }

private:
    bool expanded_ = false;
    DisclosureHeader* header_;
    QWidget* contentFrame_;
    QWidget* content_;
    QVariantAnimation* turn_;
};

}  // namespace kelvo
