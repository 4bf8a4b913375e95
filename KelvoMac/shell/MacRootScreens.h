// The screens and sheets of the main window that other parts of the application own: the access
// recovery and installation screens, the required backend update and the settings sheet's
// content. The root view asks these makers for them; a maker left empty gets a plain placeholder.
// Each owner fills in its own maker in MacRootScreens.cpp. (The AWS sign-in browser puts itself
// over the main window: EmbeddedAWSBrowserPresentation.)
#pragma once

#include <QWidget>
#include <functional>

namespace kelvo {

class AppModel;

struct MacRootScreens {
    using Maker = std::function<QWidget*(AppModel& model, QWidget* parent)>;

    // Shown while recovery is active; `finished` runs the model's restoreDeployment.
    std::function<QWidget*(AppModel& model, std::function<void()> finished, QWidget* parent)> recovery;
    // Shown while the installer holds a record; `finished` as above.
    std::function<QWidget*(AppModel& model, std::function<void()> finished, QWidget* parent)> installation;
    // Shown to a paired device whose backend must be updated first.
    Maker requiredUpdate;
    // The content of the 540 × 640 settings sheet.
    Maker settings;

    // What the application shows: every owner's screen that is built so far.
    static MacRootScreens application();
};

}  // namespace kelvo
