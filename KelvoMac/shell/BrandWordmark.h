// The "Brindle VPN" wordmark at a given width: the setup screens use the large cut (exactly 240
// points wide), every other place the header cut.
#pragma once

#include <QString>
#include <QWidget>

namespace kelvo {

class BrandWordmark final : public QWidget {
    Q_OBJECT

public:
    explicit BrandWordmark(double width, QWidget* parent = nullptr);

    double width() const { return width_; }
    void setWidth(double width);

    // The artwork this width uses: "BrandWordmarkSetup" at exactly 240, else "BrandWordmarkHeader".
    QString imageName() const;
    // The frame of the artwork: width x ceil(width x 728 / 2160), without the side padding.
    QSizeF imageFrame() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double width_;
};

}  // namespace kelvo
