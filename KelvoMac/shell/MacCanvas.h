// The window background: the canvas colour with a soft radial glow, or the flat colour alone when
// transparency effects are reduced. Screens lay their content out inside it.
#pragma once

#include <QWidget>

namespace kelvo {

class MacCanvas : public QWidget {
    Q_OBJECT
public:
    explicit MacCanvas(QWidget* parent = nullptr);

    bool reduceTransparency() const { return reduceTransparency_; }
    void setReduceTransparency(bool reduce);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool reduceTransparency_;
};

}  // namespace kelvo
